// Global agent records: the worker's pass against the database stand-in
// (which IDs are asked for, a failed read skipped, the newest record per
// agent kept) and the master's compare-and-write (stale and fresh
// keep-alives, the master's groups kept, ID 0 and unknown agents dropped,
// identical copies).
#include <chrono>

#include "vt_cluster_daemon/vt_cluster_state/db_test_support.hpp"
#include "vt_common/vt_common_typedef/peer_json.hpp"
#include "vt_common/vt_common_typedef/record_json.hpp"

namespace vt_cluster_state {
namespace {

using namespace std::chrono_literals;
namespace td = vt_common_typedef;

class AgentRecordsTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    state_->DBLimits.global = {1s, 1s};
    state_->Timings.GlobalRecordQueryPause = 1ms;
  }
  void SetRecord(int id, int64_t keepalive, const std::string& key = "secret-key") {
    td::TVTAgentInfo info{
        .Id = id, .Name = fmt::format("a{}", id), .InternalKey = key, .LastKeepAlive = keepalive};
    Seed("global update-agent-data " + td::DumpJson(td::ToJson(info)));
  }
  void Keys(std::initializer_list<std::string> ids) {
    toolchains::MutexLock lock(&state_->ClientKeysMux);
    for (const auto& id : ids) state_->ClientKeysMap[id] = id + " a any key";
  }
  nlohmann::json StoredRecord(int id) {
    const std::string reply = standin_->AnswerForTest(fmt::format("global get-agent-info {}", id));
    auto rows = td::ParsePeerJson(reply.substr(3));
    return rows && !rows->empty() ? (*rows)[0] : nlohmann::json::object();
  }
  int64_t StoredKeepAlive(int id) { return StoredRecord(id).value("last_keepalive", int64_t{-1}); }
  int Commands(std::string_view prefix) {
    int n = 0;
    for (const auto& c : standin_->CommandsForTest()) n += c.starts_with(prefix);
    return n;
  }
};

TEST_F(AgentRecordsTest, PassAsksWellFormedAgentsSkipsFailedReadsAndKeepsTheNewestRecord) {
  SetRecord(1, 100);
  SetRecord(2, 100);
  Keys({"000", "001", "002", "003", "1x"});
  standin_->SetReplyHookForTest([](std::string_view command) {
    testbed::WdbReplyPlan plan;
    if (command == "global get-agent-info 002") plan.close_after = 6;  // cut inside the reply
    return plan;
  });
  std::stop_source stop;
  state_->DBGlobalSyncAgentInfoPass(stop.get_token());
  std::vector<std::string> asked;
  for (const auto& c : standin_->CommandsForTest()) asked.push_back(c);
  EXPECT_EQ(asked,
            (std::vector<std::string>{"global get-agent-info 001", "global get-agent-info 002",
                                      "global get-agent-info 003"}));
  EXPECT_EQ(state_->ClientGlobalAgentQueueChan.size(), 1u);  // 002 failed, 003 has no row

  SetRecord(1, 200);  // the link is still down: the newer record replaces the waiting one
  state_->DBGlobalSyncAgentInfoPass(stop.get_token());
  auto waiting = state_->ClientGlobalAgentQueueChan.TakeAll(stop.get_token());
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].first, "001");
  auto record = td::ParsePeerJson(waiting[0].second);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["last_keepalive"], 200);
  EXPECT_TRUE(std::ranges::any_of(log_.Lines(), [](const std::string& l) {
    return l == "TVTClusterState:DBHandle:error(0) - Improper format detected.";
  }));
}

TEST_F(AgentRecordsTest, PartialReplyDebugLinesMaskTheKey) {
  SetRecord(1, 100, "the-agent-key-123");
  Keys({"001"});
  state_->SetDebugLevel("4");
  standin_->SetReplyHookForTest([](std::string_view) {
    testbed::WdbReplyPlan plan;
    plan.pieces = 3;
    plan.pause = 20ms;
    return plan;
  });
  std::stop_source stop;
  state_->DBGlobalSyncAgentInfoPass(stop.get_token());
  EXPECT_EQ(state_->ClientGlobalAgentQueueChan.size(), 1u);
  for (const auto& line : log_.Lines()) {
    EXPECT_EQ(line.find("agent-key"), std::string::npos) << line;
  }
}

TEST_F(AgentRecordsTest, MasterWritesFreshRecordsAndDropsStaleIdenticalAndUnknownOnes) {
  state_->Config.VcCluster = vt_tevra::TVTevraConfigCluster{.NodeType = "master"};
  Keys({"001"});
  SetRecord(1, 10);
  struct Step {
    int64_t id;
    int64_t keepalive;
    std::string status;
    std::string sender;
    bool written;
  };
  const Step steps[] = {
      {1, 100, "active", "wk1", true},        // first record after start
      {1, 90, "active", "wk2", false},        // a worker's stale copy
      {1, 100, "active", "wk1", false},       // identical
      {1, 100, "disconnected", "wk1", true},  // same keep-alive, new state
      {1, 120, "active", "wk1", true},        // fresh
      {0, 500, "active", "wk1", false},       // the manager
      {7, 500, "active", "wk1", false},       // not in the key map
  };
  int writes = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(fmt::format("{} {} {}", s.id, s.keepalive, s.sender));
    td::TVTGlobalAgentSyncInfoTransport received{
        td::TVTAgentInfo{.Id = s.id, .LastKeepAlive = s.keepalive, .ConnectionStatus = s.status},
        s.sender};
    state_->GlobalAgentSyncInfoCompareWrite(received);
    writes += s.written;
    EXPECT_EQ(Commands("global update-agent-data"), writes);
  }
  EXPECT_EQ(StoredKeepAlive(1), 120);
  EXPECT_EQ(StoredKeepAlive(7), -1);
}

// The master's database holds the groups: a worker's copy that still
// carries an old group (it missed the change while cut off) must not write
// it back, whether the master remembers the last record or just started;
// the rest of the record is still taken.
TEST_F(AgentRecordsTest, WorkerRecordNeverWritesBackAGroupTheMasterChanged) {
  state_->Config.VcCluster = vt_tevra::TVTevraConfigCluster{.NodeType = "master"};
  Keys({"001", "002"});
  struct Case {
    const char* name;
    bool master_remembers;  // AgentSyncInfoMap holds the master's record
    int64_t keepalive;      // of the worker's copy; the master's is 100
  };
  const Case cases[] = {
      {"remembered, same keep-alive", true, 100},
      {"remembered, newer keep-alive", true, 130},
      {"master restarted, same keep-alive", false, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const td::TVTAgentInfo master{.Id = 1, .Name = "a1", .LastKeepAlive = 100, .Group = "web"};
    Seed("global update-agent-data " + td::DumpJson(td::ToJson(master)));
    {
      toolchains::MutexLock lock(&state_->AgentSyncMux);
      state_->AgentSyncInfoMap.clear();
      if (c.master_remembers) state_->AgentSyncInfoMap[1] = master;
    }
    td::TVTAgentInfo copy = master;
    copy.Group = "default";
    copy.LastKeepAlive = c.keepalive;
    state_->GlobalAgentSyncInfoCompareWrite({copy, "wk2"});
    EXPECT_EQ(StoredRecord(1).value("group", ""), "web");
    EXPECT_EQ(StoredKeepAlive(1), c.keepalive);
  }
  // An agent the master's table lacks is written as the worker sent it.
  state_->GlobalAgentSyncInfoCompareWrite(
      {td::TVTAgentInfo{.Id = 2, .LastKeepAlive = 7, .Group = "db"}, "wk1"});
  EXPECT_EQ(StoredRecord(2).value("group", ""), "db");
}

TEST_F(AgentRecordsTest, FailedWriteIsRetriedWithTheNextCopy) {
  state_->Config.VcCluster = vt_tevra::TVTevraConfigCluster{.NodeType = "master"};
  Keys({"001"});
  standin_->SetReplyHookForTest([](std::string_view command) {
    testbed::WdbReplyPlan plan;
    if (!command.starts_with("global update-agent-data")) return plan;
    plan.text = "err Cannot execute SQL query: locked";
    plan.execute = false;
    return plan;
  });
  td::TVTGlobalAgentSyncInfoTransport received{td::TVTAgentInfo{.Id = 1, .LastKeepAlive = 5},
                                               "wk1"};
  state_->GlobalAgentSyncInfoCompareWrite(received);
  EXPECT_EQ(log_.Lines().at(0),
            "TVTClusterState:BranchRequestHandle:error - Failed to sync agent info.");
  standin_->SetReplyHookForTest({});
  state_->GlobalAgentSyncInfoCompareWrite(received);
  EXPECT_EQ(StoredKeepAlive(1), 5);
}

}  // namespace
}  // namespace vt_cluster_state
