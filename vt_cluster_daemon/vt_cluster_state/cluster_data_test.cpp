// cluster.json: load and reload semantics, the three periods the node needs,
// and the periods the threads read.
#include "vt_cluster_daemon/vt_cluster_state/cluster_data.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "toolchains/crypt/hasher.hpp"
#include "vt_cluster_daemon/vt_cluster_state/node_root_for_test.hpp"

namespace vt_cluster_state {
namespace {

using namespace std::chrono_literals;
using testing::NodeRootForTest;

// Each test gets a fresh state built on its own root, and Init is never run, so tests set up by
// hand just what they need. Data and its digest are touched only under ClusterDataMux, while the
// period getters are called without it because they are declared LOCKS_EXCLUDED(ClusterDataMux).
class ClusterDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = root_.NewState();
    // Without Init nothing else here sets the hasher, and a load has to leave an MD5 digest of the
    // file in ClusterDataMD5.
    state_->Hasher = toolchains::crypt::NewHasher();
  }

  // A second call on the same state is a reload: it overwrites the file but keeps the ClusterData
  // already in memory.
  toolchains::Status Load(const std::string& content) {
    NodeRootForTest::Write(root_.paths().ClusterJson(), content);
    toolchains::MutexLock lock(&state_->ClusterDataMux);
    return state_->InitClusterData();
  }

  // Returns a copy made under the lock, so a lookup such as Data()["a"] cannot insert a null
  // member into the state's own object.
  nlohmann::json Data() {
    toolchains::MutexLock lock(&state_->ClusterDataMux);
    return state_->ClusterData;
  }
  std::string Digest() {
    toolchains::MutexLock lock(&state_->ClusterDataMux);
    return state_->ClusterDataMD5;
  }

  void SetRole(const std::string& node_type) {
    state_->Config.VcCluster = vt_tevra::TVTevraConfigCluster{.NodeType = node_type};
  }

  // Declared before state_, so it is destroyed after it: the state never outlives the root that
  // made it.
  NodeRootForTest root_;
  std::unique_ptr<TVTClusterState> state_;
};

// Has no outer braces, so each test can append members. The values show the rounding: 5.9 s gives
// 5 s, 1.5 min gives 90 s and 2 min gives 120 s.
const std::string kIntervals = R"("intervals": {"agent_registration_check_sec": 5.9,
    "master": {"recalculate_integrity_list_min": 1.5}, "worker": {"sync_integrity_files_min": 2}})";

// The merge is one level deep: "a" survives because the second file lacks it, but "b" is replaced
// whole, so its old "x" is gone.
TEST_F(ClusterDataTest, ReloadReplacesTheFilesTopLevelMembersAndKeepsTheOthers) {
  ASSERT_TRUE(Load("{" + kIntervals + R"(, "a": 1, "b": {"x": 1}})"));
  const std::string second = "{" + kIntervals + R"(, "b": {"y": 2}, "c": "new"})";
  ASSERT_TRUE(Load(second));
  EXPECT_EQ(Data()["a"], 1);
  EXPECT_EQ(Data()["b"], nlohmann::json({{"y", 2}}));
  EXPECT_EQ(Data()["c"], "new");
  // The digest covers the bytes of the last file, not the merged data, which still holds "a".
  EXPECT_EQ(Digest(), *toolchains::crypt::md5hash(second));
}

TEST_F(ClusterDataTest, AFileWithoutARequiredPeriodIsRefusedAndChangesNothing) {
  ASSERT_TRUE(Load("{" + kIntervals + R"(, "a": 1})"));
  const nlohmann::json before = Data();
  const std::string digest = Digest();
  struct Case {
    const char* text;
    const char* path;
  };
  // The error names the first bad period in a fixed order: agent registration, integrity list,
  // file sync. In the fourth case both true and null are bad, and only the master's member is
  // reported. A bare null parses, so it fails as a missing number and not as unreadable JSON.
  const Case cases[] = {
      {R"({"intervals": {"master": {"recalculate_integrity_list_min": 1},
           "worker": {"sync_integrity_files_min": 2}}})",
       "intervals.agent_registration_check_sec"},
      {R"({"intervals": {"agent_registration_check_sec": "5",
           "master": {"recalculate_integrity_list_min": 1},
           "worker": {"sync_integrity_files_min": 2}}})",
       "intervals.agent_registration_check_sec"},
      {R"({"intervals": {"agent_registration_check_sec": 5, "master": 1,
           "worker": {"sync_integrity_files_min": 2}}})",
       "intervals.master.recalculate_integrity_list_min"},
      {R"({"intervals": {"agent_registration_check_sec": 5,
           "master": {"recalculate_integrity_list_min": true},
           "worker": {"sync_integrity_files_min": null}}})",
       "intervals.master.recalculate_integrity_list_min"},
      {R"({"intervals": {"agent_registration_check_sec": 5,
           "master": {"recalculate_integrity_list_min": 1}, "worker": {}}})",
       "intervals.worker.sync_integrity_files_min"},
      {"null", "intervals.agent_registration_check_sec"},
  };
  for (const Case& c : cases) {
    const auto status = Load(c.text);
    ASSERT_FALSE(status) << c.text;
    EXPECT_EQ(status.error().message(),
              std::string("vt_cluster_state:_init_cluster_items:error - cluster.json holds no "
                          "number at ") +
                  c.path);
    // All cases share one state, so anything a refused file left behind would also show in the
    // cases after it.
    EXPECT_EQ(Data(), before) << c.text;
    EXPECT_EQ(Digest(), digest) << c.text;
  }
}

TEST_F(ClusterDataTest, UnreadableOrNonObjectFilesGiveTheLoaderTexts) {
  // The last two are valid JSON but not objects, and they give the same text as the truncated "{".
  for (const char* text : {"{", "[1, 2]", "\"text\""}) {
    const auto status = Load(text);
    ASSERT_FALSE(status) << text;
    EXPECT_EQ(status.error().message(),
              "vt_cluster_state:_init_cluster_items:error - Failed to unmarshal cluster.json");
  }
  std::filesystem::remove(root_.paths().ClusterJson());
  // Load would write the file again, so the lock is taken and the loader called directly.
  toolchains::MutexLock lock(&state_->ClusterDataMux);
  const auto status = state_->InitClusterData();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "vt_cluster_state:_init_cluster_items:error - Failed to "
            "read file " +
                root_.paths().ClusterJson());
}

TEST_F(ClusterDataTest, PeriodsAreWholeSecondsAfterUnitConversion) {
  ASSERT_TRUE(Load("{" + kIntervals + "}"));
  EXPECT_EQ(state_->ClusterDataInterval(kAgentRegistrationCheckInterval), 5s);
  // The unit is applied before the fraction is dropped: 1.5 min is 90 s, where truncating first
  // would give 60 s.
  EXPECT_EQ(state_->ClusterDataInterval(kRecalculateIntegrityListInterval), 90s);
  EXPECT_EQ(state_->ClusterDataInterval(kSyncIntegrityFilesInterval), 120s);
  // A later replacement of the data (by the integrity hasher) can drop one.
  {
    toolchains::MutexLock lock(&state_->ClusterDataMux);
    state_->ClusterData = nlohmann::json::object();
  }
  EXPECT_FALSE(state_->ClusterDataInterval(kAgentRegistrationCheckInterval).has_value());
}

TEST_F(ClusterDataTest, SharedConfigsPeriodFallsBackToSixtySecondsPerRole) {
  struct Case {
    const char* role;
    const char* value;  // JSON text of the member, or nullptr for absent
    std::chrono::seconds want;
  };
  // Absent, zero, negative and non-number values all fall back to 60 s; 30.7 is only truncated to
  // 30 s.
  const Case cases[] = {
      {"master", nullptr, 60s},  {"master", "0", 60s},     {"master", "-5", 60s},
      {"master", "\"30\"", 60s}, {"master", "30.7", 30s},  {"master", "45", 45s},
      {"worker", "30.7", 30s},   {"worker", nullptr, 60s},
  };
  for (const Case& c : cases) {
    SetRole(c.role);
    const std::string other = std::string(c.role) == "master" ? "worker" : "master";
    // Both roles' required periods must be present or Load refuses the file. Since a reload
    // replaces "intervals" whole, no case inherits a member from the one before.
    nlohmann::json data = {{"intervals",
                            {{"agent_registration_check_sec", 5},
                             {"master", {{"recalculate_integrity_list_min", 1}}},
                             {"worker", {{"sync_integrity_files_min", 1}}}}}};
    // Only the node's own role counts: the other role's member is a trap.
    data["intervals"][other]["sync_shared_configs_sec"] = 7;
    if (c.value)
      data["intervals"][c.role]["sync_shared_configs_sec"] = nlohmann::json::parse(c.value);
    const std::string trace = std::string(c.role) + " " + (c.value ? c.value : "absent");
    ASSERT_TRUE(Load(data.dump())) << trace;
    EXPECT_EQ(state_->sharedConfigsSyncInterval(), c.want) << trace;
  }
}

// A period that would come out below one second makes its thread spin: it
// is raised to one second, logged once per member however often it is read.
TEST_F(ClusterDataTest, EveryPeriodHasAFloorOfOneSecondLoggedOncePerMember) {
  const std::string floor_line =
      "TVTClusterState:ClusterDataInterval:warning - cluster.json sets a period below 1 second "
      "at ";
  struct Case {
    const char* value;  // JSON text of agent_registration_check_sec, or nullptr for absent
    std::optional<std::chrono::seconds> want;  // nullopt: the period is refused
    bool floored;
  };
  // Values are truncated before the floor applies: 0.4 becomes 0 and is raised to 1 s with a
  // warning, while exactly 1 passes unlogged. Missing or non-number members are refused, not
  // floored.
  const Case cases[] = {
      {"0", 1s, true},
      {"-5", 1s, true},
      {"0.4", 1s, true},
      {"1", 1s, false},
      {"30", 30s, false},
      {"30.9", 30s, false},
      {nullptr, std::nullopt, false},
      {"\"5\"", std::nullopt, false},
      {"null", std::nullopt, false},
  };
  // The lines logged since `before` lines were there.
  const auto since = [this](size_t before) {
    // The log belongs to root_ and grows over all cases, so only its tail is compared.
    const auto lines = root_.Lines();
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before),
                                    lines.end());
  };
  for (const Case& c : cases) {
    const std::string trace = c.value ? c.value : "absent";
    const size_t before = root_.Lines().size();
    // The record of members already warned about lives in the state; a reused one would keep the
    // second floored case silent.
    state_ = root_.NewState();
    {
      toolchains::MutexLock lock(&state_->ClusterDataMux);
      // Set directly, because InitClusterData would refuse the cases whose period is absent or not
      // a number.
      state_->ClusterData = {{"intervals", nlohmann::json::object()}};
      if (c.value) {
        state_->ClusterData["intervals"]["agent_registration_check_sec"] =
            nlohmann::json::parse(c.value);
      }
    }
    for (int read = 0; read < 3; ++read) {
      const auto got = state_->ClusterDataInterval(kAgentRegistrationCheckInterval);
      EXPECT_EQ(got.has_value(), c.want.has_value()) << trace;
      if (got && c.want) {
        EXPECT_EQ(*got, *c.want) << trace;
      }
    }
    EXPECT_EQ(since(before),
              c.floored ? std::vector<std::string>{floor_line + "intervals.agent_registration_"
                                                                "check_sec"}
                        : std::vector<std::string>{})
        << trace;
  }

  // Minutes are converted first; each member is logged once on its own.
  const size_t before = root_.Lines().size();
  state_ = root_.NewState();
  SetRole("master");
  {
    toolchains::MutexLock lock(&state_->ClusterDataMux);
    // 0.001 min is 0.06 s, which truncates to 0 and is raised to 1 s. The 0.5 s shared
    // configuration period also gets the floor, unlike a plain 0, which falls back to 60 s.
    state_->ClusterData = nlohmann::json::parse(R"({"intervals": {
        "master": {"recalculate_integrity_list_min": 0.001, "sync_shared_configs_sec": 0.5},
        "worker": {"sync_integrity_files_min": 0}}})");
  }
  for (int read = 0; read < 2; ++read) {
    EXPECT_EQ(state_->ClusterDataInterval(kRecalculateIntegrityListInterval), 1s);
    EXPECT_EQ(state_->ClusterDataInterval(kSyncIntegrityFilesInterval), 1s);
    EXPECT_EQ(state_->sharedConfigsSyncInterval(), 1s);
  }
  // Six reads leave three lines, in the order the members were first read.
  EXPECT_EQ(since(before), (std::vector<std::string>{
                               floor_line + "intervals.master.recalculate_integrity_list_min",
                               floor_line + "intervals.worker.sync_integrity_files_min",
                               floor_line + "intervals.master.sync_shared_configs_sec"}));
}

}  // namespace
}  // namespace vt_cluster_state
