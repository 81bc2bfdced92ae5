// The master key file a master creates at its first start.
#include <gtest/gtest.h>

#include <filesystem>

#include "vt_cluster_daemon/vt_cluster_state/node_root_for_test.hpp"

namespace vt_cluster_state {
namespace {

using testing::NodeRootForTest;
namespace fs = std::filesystem;

// A link left at the key's path (it "does not exist" when it dangles) is
// replaced by the key file, never written through.
TEST(MasterKeyTest, AMasterWritesItsNewKeyInPlaceOfALinkNotThroughIt) {
  NodeRootForTest root("master");
  NodeRootForTest::Write(root.paths().root + "/logs/alerts/2024/Mar/tevra-alerts-05.json", "");
  const std::string victim = root.paths().root + "/victim";
  fs::create_symlink(victim, root.paths().CommsKey());
  auto state = root.NewState();
  ASSERT_TRUE(root.Init(*state)) << ::testing::PrintToString(root.Lines());
  EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(root.paths().CommsKey())));
  EXPECT_EQ(NodeRootForTest::Read(root.paths().CommsKey()), state->MasterKey());
  EXPECT_EQ(state->MasterKey().size(), 32u);
  EXPECT_EQ(NodeRootForTest::Mode(root.paths().CommsKey()), 0600u);
  for (const auto& entry : fs::directory_iterator(root.paths().EtcDir())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace vt_cluster_state
