// The shared configuration tree hash.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "toolchains/crypt/hasher.hpp"
#include "toolchains/file_tools/temp_dir_for_test.hpp"
#include "vt_cluster_daemon/vt_cluster_state/node_root_for_test.hpp"

namespace vt_cluster_state {
namespace {

using testing::NodeRootForTest;

std::string Md5(std::string_view data) { return *toolchains::crypt::md5hash(data); }

// Starts each test with a real hasher and no shared tree at all. Put builds the tree file by file
// and makes the parent directories it needs, so a test that never calls Put has no top directory
// to walk.
class SharedConfigsHashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = root_.NewState();
    state_->Hasher = toolchains::crypt::NewHasher();
    top_ = root_.paths().SharedDir();
    std::filesystem::remove_all(top_);
  }
  void Put(const std::string& relative, const std::string& content) {
    const std::string path = top_ + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    NodeRootForTest::Write(path, content);
  }

  NodeRootForTest root_;
  std::unique_ptr<TVTClusterState> state_;
  std::string top_;
};

TEST_F(SharedConfigsHashTest, FilesAreKeyedByDirectoryRelativeToTheTop) {
  Put("ar.conf", "top file");
  Put("default/agent.conf", "<agent_config/>");
  Put("default/sub/x.conf", "");
  Put("web/agent.conf", "web");
  std::filesystem::create_directories(top_ + "/empty/inner");
  // The link points at a regular file that is digested under default, so an entry for link.conf
  // would mean that the walk had followed it.
  ASSERT_EQ(::symlink("default/agent.conf", (top_ + "/link.conf").c_str()), 0);

  const auto map = state_->HashConfigDirectories(top_);
  ASSERT_TRUE(map.has_value()) << map.error().message();
  // A key appears once the walk meets an entry in that directory. So empty gets one through inner,
  // while empty/inner, which holds nothing, gets none. The empty file x.conf is still listed, with
  // the digest of no bytes.
  const TVTSharedConfigHashMap want = {
      {"root", {{"ar.conf", Md5("top file")}}},  // link.conf is not a regular file
      {"default", {{"agent.conf", Md5("<agent_config/>")}}},
      {"default/sub", {{"x.conf", Md5("")}}},
      {"empty", {}},  // holds a directory, no file
      {"web", {{"agent.conf", Md5("web")}}},
  };
  EXPECT_EQ(*map, want);

  ASSERT_TRUE(state_->InitSharedAgentConfigsHashMap());
  EXPECT_EQ(state_->SharedAgentConfigsHashMap, want);
}

TEST_F(SharedConfigsHashTest, TheFirstErrorEndsTheWalkAndTheMapIsKept) {
  Put("default/agent.conf", "a");
  ASSERT_TRUE(state_->InitSharedAgentConfigsHashMap());
  const TVTSharedConfigHashMap before = state_->SharedAgentConfigsHashMap;

  // With the top gone the first lstat fails, and InitSharedAgentConfigsHashMap returns before it
  // assigns the map.
  std::filesystem::remove_all(top_);
  auto status = state_->InitSharedAgentConfigsHashMap();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "TVTClusterState:InitSharedAgentConfigsHashMap:error - lstat " + top_ +
                ": No such file or directory");
  EXPECT_EQ(state_->SharedAgentConfigsHashMap, before);
}

}  // namespace
}  // namespace vt_cluster_state
