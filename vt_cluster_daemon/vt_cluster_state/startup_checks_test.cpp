// The legacy configuration check, the user and group lookup and the
// ownership table loader.
#include <gtest/gtest.h>

#include "vt_cluster_daemon/vt_cluster_state/node_root_for_test.hpp"

namespace vt_cluster_state {
namespace {

using testing::NodeRootForTest;

// Compared in full below, so a change to the wording of the check has to be made here too.
constexpr const char* kLegacyText =
    "TVTClusterState:LegacyConfigCheck:info - Detected legacy cluster configuration. Run QX fix "
    "scan with proper configuration, or include proper stanzas manually.";

TEST(LegacyConfigCheckTest, AnyLineHoldingTheClusterElementFails) {
  NodeRootForTest root;
  auto state = root.NewState();
  // The bracket must close right after the word, so <clusters> and <cluster_name/> do not match,
  // while blanks or other elements earlier on the line do not hide a <cluster>.
  const RE2 pattern(".*<cluster>");
  struct Case {
    std::string conf;
    bool legacy;
  };
  // The rows cover a current configuration, the element at the start of a line, after blanks and a
  // tab, and in the middle of a line, then two names that only begin like it.
  const Case cases[] = {
      {testing::TevraConf(testing::ClusterSection("master")), false},
      {"<tevra_config>\n<cluster>\n</cluster>\n</tevra_config>\n", true},
      {"<tevra_config>\n    \t<cluster>\n</tevra_config>\n", true},
      {"<tevra_config><global/><cluster><name>x</name></cluster></tevra_config>", true},
      {"<tevra_config>\n<!-- <clusters> -->\n<cluster_name/>\n</tevra_config>\n", false},
  };
  for (const Case& c : cases) {
    NodeRootForTest::Write(root.paths().TevraConf(), c.conf);
    const auto status = state->LegacyConfigCheck(pattern);
    // A status with a value means the check passed, hence the negation; the configuration text is
    // printed when a row fails.
    EXPECT_EQ(status.has_value(), !c.legacy) << c.conf;
    if (!status) {
      EXPECT_EQ(status.error().message(), kLegacyText);
    }
  }
  // A file that cannot be read is an error with its own text, so it is not mistaken for a legacy
  // configuration.
  std::filesystem::remove(root.paths().TevraConf());
  const auto status = state->LegacyConfigCheck(pattern);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "TVTClusterState:LegacyConfigCheck:error - Failed to read tevra config.");
}

TEST(UserGroupIdsGetTest, FindsRootAndNamesTheMissingPart) {
  NodeRootForTest root;
  auto state = root.NewState();
  const auto ids = state->UserGroupIdsGet("root", "root");
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  EXPECT_EQ(ids->Uid, 0u);
  EXPECT_EQ(ids->Gid, 0u);

  // Each failing call pairs one missing name with one that exists, so the message can only be
  // about the missing one.
  const auto no_user = state->UserGroupIdsGet("vt-no-such-user", "root");
  ASSERT_FALSE(no_user);
  EXPECT_EQ(
      no_user.error().message(),
      "vt_cluster_state_typedef:UpdateFile:error - User not found on system: vt-no-such-user");
  const auto no_group = state->UserGroupIdsGet("root", "vt-no-such-group");
  ASSERT_FALSE(no_group);
  EXPECT_EQ(no_group.error().message(),
            "vt_cluster_state_typedef:UpdateFile:error - Group not found on system: "
            "vt-no-such-group");
}

TEST(FileOwnerDataLoadTest, LoadsTheTableOrGivesTheLoaderTexts) {
  NodeRootForTest root;
  auto state = root.NewState();
  ASSERT_TRUE(state->InitFileOwnerData());
  EXPECT_EQ(state->FileOwnerData.at("tevra.conf"),
            (vt_common_typedef::TVTFileOwnerDataInternals{"root", "tevra"}));

  // This is well-formed JSON, but the entry has one element where an owner and a group are needed,
  // so it must fail as an unmarshal error and not as a read error.
  NodeRootForTest::Write(root.paths().OwnerDataJson(), R"({"tevra.conf": ["root"]})");
  auto status = state->InitFileOwnerData();
  ASSERT_FALSE(status);
  EXPECT_EQ(
      status.error().message(),
      "vt_cluster_state_typedef:InitFileOwnerData:error - Failed to unmarshal owner_data.json");
  // The same state is loaded again with the file gone. Just the returned text is checked, not what
  // FileOwnerData holds after a failure.
  std::filesystem::remove(root.paths().OwnerDataJson());
  status = state->InitFileOwnerData();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "vt_cluster_state_typedef:InitFileOwnerData:error - Failed to read owner_data.json");
}

}  // namespace
}  // namespace vt_cluster_state
