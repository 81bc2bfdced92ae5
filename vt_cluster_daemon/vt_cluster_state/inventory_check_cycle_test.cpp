// The master's check cycle: which checks go out, with which time stamp,
// what lock state they leave, and that no lock is held while frames wait
// for a slow worker.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "toolchains/net_tools/mem_conn.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_cluster_daemon/vt_cluster_state/file_sync_testing.hpp"
#include "vt_cluster_daemon/vt_cluster_state/inventory_afresh.hpp"
#include "vt_cluster_daemon/vt_cluster_state/inventory_tables.hpp"
#include "vt_cluster_daemon/vt_cluster_state/stalled_conn_for_test.hpp"
#include "vt_common/inventory_params.hpp"

namespace vt_cluster_state {
namespace {

using namespace std::chrono_literals;
namespace net = toolchains::net;
namespace td = vt_common_typedef;

const std::string kKey(32, 'k');

// Holds a state with a hand-moved clock and in-memory workers; its checks go straight into a
// connection that the test reads back. Agent 001 is the one to be checked: 000 is in the key map
// too, but the inventory passes skip that ID.
class InventoryCheckCycleTest : public ::testing::Test {
 protected:
  InventoryCheckCycleTest() {
    state_.SetMasterKey(kKey);
    // The lambda reads now_ at each call, so assigning now_ moves the state's clock without
    // sleeping.
    state_.Now = [this] { return now_; };
    toolchains::MutexLock lock(&state_.ClientKeysMux);
    state_.ClientKeysMap = {{"000", "x"}, {"001", "x"}};
  }
  // Stores the master's end under the worker's IP without the port, the key that row-gathering
  // entries use too, and returns the worker's end for reading.
  std::shared_ptr<net::Conn> Register(const std::string& addr) {
    auto pair = net::MakeMemConnPair(addr, "198.18.0.1:31000");
    toolchains::MutexLock lock(&state_.WorkerClientMux);
    state_.WorkerClients[pair.b->RemoteIP()] = pair.b;
    return pair.a;
  }
  static std::vector<td::ReceivedInteraction> Received(net::Conn& worker_end) {
    std::vector<td::ReceivedInteraction> messages;
    std::string buf(1 << 16, '\0');
    // Each read yields one message. The loop ends at the first read that brings nothing within 100
    // ms, so every call also empties the connection for the next step.
    while (auto n = worker_end.Read(buf, net::Deadline::After(100ms))) {
      messages.push_back(testing::Received(buf.substr(0, *n)));
    }
    return messages;
  }
  // The (component, time stamp) of each table check `worker_end` got.
  static std::vector<std::pair<std::string, std::string>> TableChecks(net::Conn& worker_end) {
    std::vector<std::pair<std::string, std::string>> checks;
    for (const auto& m : Received(worker_end)) {
      EXPECT_EQ(m.interaction.Flag, vt_common::kSyncInfoTimestampCheckFlag);
      auto check = vt_common::AgentTableTimeStampTransportParamsGet(m, kKey, {});
      EXPECT_TRUE(check.has_value());
      EXPECT_EQ(check->AgentID, "001");
      checks.emplace_back(check->TableName, check->TableTimeStamp);
    }
    return checks;
  }
  // Returns a copy, so the caller compares it with the mutex already released. A component that
  // was never locked gives nullopt, because find adds no entry for it.
  std::optional<TVTDBTableLockState> LockOf(const std::string& component) {
    toolchains::MutexLock lock(&state_.DBVelmorAgentTimeStampUpdateMux);
    auto& states = state_.DBTableLockMap["001"];
    auto it = states.find(component);
    return it == states.end() ? std::nullopt : std::optional(it->second);
  }

  // A fixed start instead of the real time lets tests compare lock times for exact equality.
  TVTClusterState::Clock::time_point now_ =
      TVTClusterState::Clock::time_point{} + std::chrono::hours(500000);
  TVTClusterState state_{[](int, std::string_view) {},
                         vt_constants::TevraPaths{.root = "/nonexistent"}};
};

TEST_F(InventoryCheckCycleTest, FirstCycleChecksEveryComponentAndLocksIt) {
  const auto worker = Register("198.18.0.2:40000");
  {
    toolchains::MutexLock lock(&state_.DBVelmorAgentTimeStampUpdateMux);
    // Just one component has a stored stamp; the others must go out with an empty one.
    state_.DBTableTimeStampMap["001"]["syscollector-ports"] = "77";
  }
  state_.SendSyncInfoChecks({"001"});
  const auto checks = TableChecks(*worker);
  ASSERT_EQ(checks.size(), kInventoryComponents.size());
  for (size_t i = 0; i < checks.size(); ++i) {
    const std::string component(kInventoryComponents[i].component);
    EXPECT_EQ(checks[i].first, component);
    EXPECT_EQ(checks[i].second, component == "syscollector-ports" ? "77" : "");
    EXPECT_EQ(LockOf(component), (TVTDBTableLockState{std::string(kTableLocked), now_}));
  }
}

TEST_F(InventoryCheckCycleTest, LaterCyclesFollowTheLockStates) {
  const auto worker = Register("198.18.0.2:40000");
  state_.SendSyncInfoChecks({"001"});
  ASSERT_EQ(TableChecks(*worker).size(), kInventoryComponents.size());
  const auto first = now_;
  {
    toolchains::MutexLock lock(&state_.DBVelmorAgentTimeStampUpdateMux);
    // Only LockState changes. LockedTime stays at the first cycle, and the 60 s before a recheck
    // are counted from there.
    state_.DBTableLockMap["001"]["fim_file"].LockState = kTableUnlocked;
    state_.DBTableLockMap["001"]["syscollector-ports"].LockState = kTableUnlocked;
    // Gathering is looked up by table name, sys_ports, not by component name. The entry is never
    // cleared here, so ports stays held back through all the steps.
    state_.DBMasterRowQueueThreadLockMap["001"]["sys_ports"]["198.18.0.2"] = first;
  }
  struct Step {
    std::chrono::seconds after_first;
    std::vector<std::string> want;  // components checked, in order
  };
  // The clock is absolute from the first cycle. At +61 s fim_file is locked anew, so at +302 s its
  // lock is 241 s old and still holds, while the nine locks from the first cycle are 302 s old and
  // have run out. At exactly 300 s they had not.
  const Step steps[] = {
      {30s, {}},            // unlocked within 60 s, the rest locked
      {61s, {"fim_file"}},  // ports still gathering rows
      {5min, {}},           // everything locked again, none past the deadline
      {5min + 2s,
       {"syscollector-processes", "syscollector-packages", "syscollector-hotfixes",
        "syscollector-netproto", "syscollector-netaddress", "syscollector-netinfo",
        "syscollector-hwinfo", "syscollector-osinfo", "vuln_metadata"}},
  };
  for (const Step& step : steps) {
    now_ = first + step.after_first;
    state_.SendSyncInfoChecks({"001"});
    std::vector<std::string> got;
    for (auto& [component, stamp] : TableChecks(*worker)) got.push_back(component);
    EXPECT_EQ(got, step.want) << "at +" << step.after_first.count() << " s";
  }
  EXPECT_EQ(LockOf("fim_file")->LockedTime, first + 61s);
  EXPECT_EQ(LockOf("syscollector-ports")->LockState, kTableUnlocked);
}

// A worker that (re)joins missed the checks queued while it was away and
// the transfers passed on meanwhile: at the next cycle every component is
// checked again, locked ones included, without a stored time stamp, and so
// is the assessment, so whole tables come back and are passed on to it.
TEST_F(InventoryCheckCycleTest, AJoiningWorkerMakesEveryCheckDueWithoutStoredTimeStamps) {
  const auto worker = Register("198.18.0.2:40000");
  state_.AgentSyncQueryCycle();
  // Eleven table checks and one assessment check, 12 messages for agent 001.
  ASSERT_EQ(Received(*worker).size(), kInventoryComponents.size() + 1);
  {
    // DBAgentSyncMux comes before DBVelmorAgentTimeStampUpdateMux, the same order the inventory
    // scanner takes them in; the reverse order could deadlock.
    toolchains::MutexLock a(&state_.DBAgentSyncMux);
    toolchains::MutexLock b(&state_.DBVelmorAgentTimeStampUpdateMux);
    state_.DBTableLockMap["001"]["fim_file"].LockState = kTableUnlocked;  // stored
    state_.DBTableTimeStampMap["001"]["fim_file"] = "100";
    state_.DBAgentCurrentSyncSCAScanInfo["001"]["cis_a"].EndScan = 1700;
  }
  now_ += 10s;
  state_.AgentSyncQueryCycle();
  EXPECT_TRUE(Received(*worker).empty()) << "locked, or checked within 60 s";

  InventoryChecksAfresh(state_);
  // Only 11 s have passed since the first checks, so neither the 60 s nor the lock deadline can
  // explain what goes out now.
  now_ += 1s;
  state_.SendSyncInfoChecks({"001"});
  const auto checks = TableChecks(*worker);
  ASSERT_EQ(checks.size(), kInventoryComponents.size());
  for (const auto& [component, stamp] : checks) EXPECT_EQ(stamp, "") << component;
  // The two kinds of check are sent and read apart because TableChecks expects the table flag on
  // each message it reads.
  state_.SendSCASyncInfoChecks({"001"});
  const auto sca = Received(*worker);
  ASSERT_EQ(sca.size(), 1u);
  auto check = vt_common::AgentSCATimeStampTransportParamsGet(sca[0], kKey, {});
  ASSERT_TRUE(check.has_value());
  EXPECT_TRUE(check->TimeStampMap.value_or(std::map<std::string, std::string>{}).empty());
}

// The checks made due by a join go out shortly after it, not at the end
// of the check period; joins close together share that cycle.
TEST_F(InventoryCheckCycleTest, AJoinBringsTheNextCycleForward) {
  // With an hour between cycles, a second batch inside the 5 s wait can only come from the join.
  state_.Timings.TableCheckCycle = 1h;
  state_.Timings.JoinCheckDelay = 50ms;
  const auto worker = Register("198.18.0.2:40000");
  std::jthread cycles([&](std::stop_token stop) { state_.AgentSyncQueryWorkers(stop); });
  // Waits on the real clock, since now_ stands still here, and returns 0 if nothing arrives in 5
  // s. Messages less than 100 ms apart count as one batch.
  const auto next_batch = [&] {
    std::vector<td::ReceivedInteraction> got;
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (got.empty() && std::chrono::steady_clock::now() < give_up) got = Received(*worker);
    return got.size();
  };
  ASSERT_EQ(next_batch(), kInventoryComponents.size() + 1) << "the first cycle runs at once";
  InventoryChecksAfresh(state_);
  // The second call falls within the 50 ms delay of the first, so one cycle serves both: 12
  // messages, where two close cycles would give 24.
  InventoryChecksAfresh(state_);
  EXPECT_EQ(next_batch(), kInventoryComponents.size() + 1);
}

TEST_F(InventoryCheckCycleTest, WithoutWorkersNothingIsLocked) {
  state_.AgentSyncQueryCycle();
  // LockOf takes the mutex itself, so it has to run before the lock below is held.
  EXPECT_FALSE(LockOf("fim_file").has_value());
  toolchains::MutexLock lock(&state_.DBVelmorAgentTimeStampUpdateMux);
  EXPECT_TRUE(state_.DBSCACheckSentTime.empty());
}

TEST_F(InventoryCheckCycleTest, LocksAreFreeWhileAStalledWorkerHoldsTheRound) {
  state_.Timings.BroadcastRound = 1500ms;
  auto stalled = std::make_shared<testing::StalledConnForTest>("198.18.0.9:40000");
  {
    toolchains::MutexLock lock(&state_.WorkerClientMux);
    state_.WorkerClients["198.18.0.9"] = stalled;
  }
  std::jthread cycle([&] { state_.AgentSyncQueryCycle(); });
  // Gives the cycle time to set its locks and block on the stalled worker. About 1200 ms of the
  // round remain, so a mutex held while sending would break the 200 ms limit below.
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  {
    toolchains::MutexLock a(&state_.WorkerClientMux);
    toolchains::MutexLock b(&state_.DBVelmorAgentTimeStampUpdateMux);
    EXPECT_EQ(state_.DBTableLockMap["001"]["fim_file"].LockState, kTableLocked);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
}

TEST_F(InventoryCheckCycleTest, AssessmentChecksCarryTheStoredScansAndWaitTheirTurn) {
  const auto worker = Register("198.18.0.2:40000");
  // Sends one assessment check and decodes it; nullopt means that none went out.
  auto sca_check = [&]() -> std::optional<td::TVTSCATimeStampTransport> {
    state_.SendSCASyncInfoChecks({"001"});
    const auto messages = Received(*worker);
    if (messages.empty()) return std::nullopt;
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].interaction.Flag, vt_common::kSCATimestampCheckFlag);
    auto check = vt_common::AgentSCATimeStampTransportParamsGet(messages[0], kKey, {});
    EXPECT_TRUE(check.has_value());
    if (!check) return std::nullopt;
    return *check;
  };
  const auto first = sca_check();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->TimeStampMap.value_or(std::map<std::string, std::string>{}).empty());

  {
    toolchains::MutexLock a(&state_.DBAgentSyncMux);
    toolchains::MutexLock b(&state_.DBVelmorAgentTimeStampUpdateMux);
    state_.DBAgentCurrentSyncSCAScanInfo["001"]["cis_a"].EndScan = 1700;
    state_.DBAgentCurrentSyncSCAScanInfo["001"]["cis_b"].EndScan = -5;
  }
  // Exactly 60 s is still too early; one second more makes the check due.
  now_ += 60s;
  EXPECT_FALSE(sca_check().has_value()) << "within 60 s of the last check";
  now_ += 1s;
  {
    toolchains::MutexLock lock(&state_.DBVelmorAgentTimeStampUpdateMux);
    // Rows waiting in a single assessment table are enough to hold the check back.
    state_.DBMasterRowQueueThreadLockMap["001"]["sca_policy"]["198.18.0.2"] = now_;
  }
  EXPECT_FALSE(sca_check().has_value()) << "assessment rows gathering";
  {
    toolchains::MutexLock lock(&state_.DBVelmorAgentTimeStampUpdateMux);
    state_.DBMasterRowQueueThreadLockMap["001"]["sca_policy"].clear();
  }
  // The clock has not moved since the held-back attempt, so that attempt must not have restarted
  // the 60 s wait.
  const auto later = sca_check();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->TimeStampMap,
            (std::map<std::string, std::string>{{"cis_a", "1700"}, {"cis_b", "-5"}}));
}

}  // namespace
}  // namespace vt_cluster_state
