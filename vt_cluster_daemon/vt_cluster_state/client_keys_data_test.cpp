// The agent keys file at start and the digest refresh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "toolchains/crypt/hasher.hpp"
#include "vt_cluster_daemon/vt_cluster_state/node_root_for_test.hpp"

namespace vt_cluster_state {
namespace {

using testing::NodeRootForTest;

// A second key, different from the one in NodeRootForTest's helpers, so ExpectNoKeyLogged has to
// look for both.
const std::string kKey2 = "a3c5e7b9d1f2a4c6e8b0d3f5a7c9e1b2d4f6a8c0e3b5d7f9a1c2e4b6d8f0a3c5";

class ClientKeysDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = root_.NewState();
    // InitClientKeysData also refreshes the digest, which goes through Hasher, so it is set before
    // any test loads the file.
    state_->Hasher = toolchains::crypt::NewHasher();
  }
  void WriteKeys(const std::string& content) {
    NodeRootForTest::Write(root_.paths().ClientKeys(), content);
  }
  void ExpectNoKeyLogged() {
    for (const std::string& line : root_.Lines()) {
      EXPECT_EQ(line.find(testing::kAgentKey), std::string::npos) << line;
      EXPECT_EQ(line.find(kKey2), std::string::npos) << line;
    }
  }

  // Declared before state_ and therefore destroyed after it, so the root outlives the state made
  // from it.
  NodeRootForTest root_;
  std::unique_ptr<TVTClusterState> state_;
};

TEST_F(ClientKeysDataTest, LoadsEveryEntryUnderItsIdWithTheLaterLineWinning) {
  const std::string manager = std::string("000 manager any ") + testing::kAgentKey;
  const std::string later = "001 web1b 10.0.0.2 " + kKey2;
  // ID 001 occurs twice, with a blank line between, and the last line has no line feed. The load
  // must yield two entries, 001 holding the later line.
  const std::string file = manager + "\n001 web1 10.0.0.1 " + kKey2 + "\n\n" + later;
  WriteKeys(file);
  toolchains::MutexLock lock(&state_->ClientKeysMux);
  ASSERT_TRUE(state_->InitClientKeysData());
  EXPECT_EQ(state_->ClientKeysMap,
            (std::map<std::string, std::string>{{"000", manager}, {"001", later}}));
  // The digest covers the file as it stands, including the line that lost and the blank one.
  EXPECT_EQ(state_->ClientKeysMD5, *toolchains::crypt::md5hash(file));
}

TEST_F(ClientKeysDataTest, AnUnparsableLineStopsTheLoadShowingOnlyItsFirstField) {
  // The second line starts with blanks, so the expected text also shows that leading blanks are
  // skipped when the first field is cut out.
  WriteKeys("001 web1 10.0.0.1 " + kKey2 + "\n  web2-no-address " + kKey2 + "\n");
  toolchains::MutexLock lock(&state_->ClientKeysMux);
  const auto status = state_->InitClientKeysData();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "TVTClusterState:InitClientKeysData:error - Failed to parse client.keys entry: "
            "web2-no-address");
  // The first line parsed, yet nothing of it is in the map, because a load is taken over whole or
  // not at all.
  EXPECT_TRUE(state_->ClientKeysMap.empty());

  std::filesystem::remove(root_.paths().ClientKeys());
  const auto missing = state_->InitClientKeysData();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "TVTClusterState:InitClientKeysData:error - Failed to read client.keys file.");
}

TEST_F(ClientKeysDataTest, DigestRefreshReportsAChangeOnceWithTheFileBytes) {
  WriteKeys("001 web1 10.0.0.1 " + kKey2 + "\n");
  toolchains::MutexLock lock(&state_->ClientKeysMux);
  ASSERT_TRUE(state_->InitClientKeysData());
  // Nothing was written since the load, which already stored this digest.
  auto same = state_->UpdateClientKeysMD5();
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->Changed);

  const std::string changed_file =
      "001 web1 10.0.0.1 " + kKey2 + "\n002 db 10.0.0.3 " + kKey2 + "\n";
  WriteKeys(changed_file);
  auto changed = state_->UpdateClientKeysMD5();
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(changed->Changed);
  EXPECT_EQ(changed->Bytes, changed_file);
  // The call before stored the new digest, so the same bytes no longer count as a change.
  EXPECT_FALSE(state_->UpdateClientKeysMD5()->Changed);
  ExpectNoKeyLogged();
}

TEST_F(ClientKeysDataTest, DeletedFileIsRecreatedEmptyAndGivenToTevra) {
  passwd* tevra = ::getpwnam("tevra");
  // Giving a file to another user needs root, and the user must exist to be looked up.
  if (::geteuid() != 0 || tevra == nullptr) GTEST_SKIP() << "needs root and the tevra user";
  WriteKeys("001 web1 10.0.0.1 " + kKey2 + "\n");
  toolchains::MutexLock lock(&state_->ClientKeysMux);
  ASSERT_TRUE(state_->InitClientKeysData());
  std::filesystem::remove(root_.paths().ClientKeys());

  auto refreshed = state_->UpdateClientKeysMD5();
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message();
  // The stored digest is that of a file with one entry, so the new empty file counts as a change,
  // with no bytes to report.
  EXPECT_TRUE(refreshed->Changed);
  EXPECT_EQ(refreshed->Bytes, "");
  EXPECT_THAT(root_.Lines(),
              ::testing::ElementsAre(
                  "TVTClusterState:UpdateClientKeysMD5:info - No client.keys file detected"));
  struct stat info {};
  ASSERT_EQ(::stat(root_.paths().ClientKeys().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, tevra->pw_uid);
}

}  // namespace
}  // namespace vt_cluster_state
