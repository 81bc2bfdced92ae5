// A worker writing shared configuration files the master named: names that
// would leave etc/shared, links planted in the tree, modes and owners.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "vt_cluster_daemon/vt_cluster_state/node_root_for_test.hpp"

namespace vt_cluster_state {
namespace {

namespace fs = std::filesystem;
using testing::NodeRootForTest;

// Gives each test its own node root plus a directory named outside that lies under the root but
// not in the shared tree, so that a write which escapes the tree still lands where PayloadFiles
// finds it.
class SharedConfigWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = root_.NewState();
    top_ = root_.paths().SharedDir();
    outside_ = root_.paths().root + "/outside";
    fs::create_directories(outside_);
    // The files are given to the user and group the test runs as, so setting the owner needs no
    // root rights.
    user_ = ::getpwuid(::getuid())->pw_name;
    group_ = ::getgrgid(::getgid())->gr_name;
  }
  toolchains::Status Write(const std::string& name, const std::string& key,
                           uint32_t mode = 0100640) {
    // The content is the same for each write because PayloadFiles recognises written files by it.
    return state_->WriteSharedConfig(name, key, user_, group_, mode, "payload");
  }
  // Every regular file under the node's root but the fixture's own.
  std::vector<std::string> PayloadFiles() {
    std::vector<std::string> found;
    // The iterator does not descend through directory links, but is_regular_file follows a link to
    // a file, so a write that went through a link would list both the link and its target.
    for (const auto& entry : fs::recursive_directory_iterator(root_.paths().root)) {
      if (entry.is_regular_file() && NodeRootForTest::Read(entry.path()) == "payload") {
        found.push_back(fs::relative(entry.path(), root_.paths().root).string());
      }
    }
    // Directory iteration has no fixed order, so the list is sorted before tests compare it.
    std::sort(found.begin(), found.end());
    return found;
  }

  NodeRootForTest root_;
  std::unique_ptr<TVTClusterState> state_;
  std::string top_, outside_, user_, group_;
};

TEST_F(SharedConfigWriteTest, NamesThatLeaveTheTreeAreRefusedAndNothingIsWritten) {
  struct Case {
    std::string key, name;
  };
  // The first nine rows pair a bad key with the good name x, the last five a bad name with a good
  // key, so each row has one reason to be refused. The key with a NUL needs its length of 4 given,
  // or the string would end at "de".
  const Case cases[] = {
      {"..", "x"},
      {"../outside", "x"},
      {"/etc", "x"},
      {"a/../b", "x"},
      {"default/.", "x"},
      {"default//sub", "x"},
      {"default/", "x"},
      {"", "x"},
      {std::string("de\0f", 4), "x"},
      {"default", "../x"},
      {"default", "sub/x"},
      {"default", ".."},
      {"root", "."},
      {"default", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " | " + c.name);
    auto status = Write(c.name, c.key);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().message().starts_with("TVTClusterState:WriteSharedConfig:error - "));
  }
  EXPECT_EQ(PayloadFiles(), std::vector<std::string>{});
}

TEST_F(SharedConfigWriteTest, ALinkPlantedInTheTreeIsNotFollowed) {
  ASSERT_EQ(::symlink(outside_.c_str(), (top_ + "/planted").c_str()), 0);
  fs::create_directories(top_ + "/real");
  ASSERT_EQ(::symlink(outside_.c_str(), (top_ + "/real/deeper").c_str()), 0);
  // The target does not exist yet, so writing through the link would create outside/target.
  ASSERT_EQ(::symlink((outside_ + "/target").c_str(), (top_ + "/default/file.conf").c_str()), 0);

  EXPECT_FALSE(Write("x.conf", "planted"));
  EXPECT_FALSE(Write("x.conf", "real/deeper"));
  // A link at the file itself is replaced by the file, not written through.
  ASSERT_TRUE(Write("file.conf", "default"));
  EXPECT_EQ(PayloadFiles(), std::vector<std::string>{"etc/shared/default/file.conf"});
  EXPECT_FALSE(fs::is_symlink(top_ + "/default/file.conf"));
}

TEST_F(SharedConfigWriteTest, ModesOfNewAndExistingFilesAndTheOneMissingDirectory) {
  // A new file: the master's bits without set-id bits.
  ASSERT_TRUE(Write("new.conf", "default", 0106755));
  // 0106755 masked with 0777 leaves 0755: the file type bit 0100000 and the set-id bits 06000 drop
  // out.
  EXPECT_EQ(NodeRootForTest::Mode(top_ + "/default/new.conf"), 0755u);
  // An existing file keeps its own mode and gets the content.
  NodeRootForTest::Write(top_ + "/default/agent.conf", "old");
  ASSERT_EQ(::chmod((top_ + "/default/agent.conf").c_str(), 0604), 0);
  ASSERT_TRUE(Write("agent.conf", "default", 0100777));
  EXPECT_EQ(NodeRootForTest::Read(top_ + "/default/agent.conf"), "payload");
  EXPECT_EQ(NodeRootForTest::Mode(top_ + "/default/agent.conf"), 0604u);
  // The last directory is made, its parents are not.
  ASSERT_TRUE(Write("x.conf", "default/sub"));
  EXPECT_TRUE(fs::is_regular_file(top_ + "/default/sub/x.conf"));
  // Here web is missing too, so the path would need two new directories.
  EXPECT_FALSE(Write("x.conf", "web/sub"));
  EXPECT_FALSE(fs::exists(top_ + "/web"));
  // The key root stands for the top itself, so the file lands in the top and not in a directory
  // named root.
  ASSERT_TRUE(Write("top.conf", "root"));
  EXPECT_TRUE(fs::is_regular_file(top_ + "/top.conf"));
}

TEST_F(SharedConfigWriteTest, UnknownOwnerOrGroupIsRefusedBeforeWriting) {
  auto status =
      state_->WriteSharedConfig("a.conf", "default", "no-such-user-x", group_, 0100640, "payload");
  ASSERT_FALSE(status);
  status = state_->WriteSharedConfig("a.conf", "default", user_, "no-such-group-x", 0100640, "x");
  ASSERT_FALSE(status);
  // The suffix tells a failed group lookup from a failed user lookup.
  EXPECT_TRUE(status.error().message().ends_with(" (gid)"));
  EXPECT_FALSE(fs::exists(top_ + "/default/a.conf"));
}

}  // namespace
}  // namespace vt_cluster_state
