// Agent groups against the database stand-in and in-memory connections:
// the table read, the watcher's change table and its refusals, the check of
// the reconciliation, the broadcast past a worker that stopped reading, and
// the worker's files and rows.
#include <grp.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "toolchains/base/base64.hpp"
#include "toolchains/net_tools/mem_conn.hpp"
#include "vt_cluster_daemon/vt_cluster_state/db_test_support.hpp"
#include "vt_cluster_daemon/vt_cluster_state/stalled_conn_for_test.hpp"
#include "vt_common/agent_group_params.hpp"
#include "vt_common/vt_common_typedef/interaction.hpp"

namespace vt_cluster_state {
namespace {

using namespace std::chrono_literals;
namespace net = toolchains::net;
// Shared by both ends: SetUp installs it as the master key, and ReceivedUpdates opens the frames
// with it.
const std::string kKey(32, 'k');

class AgentGroupsTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    state_->Config.VcCluster = vt_tevra::TVTevraConfigCluster{.NodeType = "master"};
    state_->SetMasterKey(kKey);
    state_->DBLimits.global_wait = 2s;
    // Kept short because a stalled worker costs this long; the 1500ms bounds in the tests below
    // rest on it.
    state_->Timings.BroadcastRound = 300ms;
  }
  // Inserts or replaces the row, so it serves for new and changed agents alike. An empty group is
  // stored as NULL, and single quotes are doubled for SQL: it's becomes 'it''s'.
  void SetGroup(int id, const std::string& group) {
    std::string quoted;
    for (const char c : group) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    Seed(fmt::format(
        R"(global sql INSERT OR REPLACE INTO agent ("id", "name", "group") VALUES ({}, 'a{}', {});)",
        id, id, group.empty() ? "NULL" : "'" + quoted + "'"));
  }
  // The master's end goes into the registry under its remote IP, the key that the stalled-worker
  // test uses too; the returned end is the one a test reads as the worker.
  std::shared_ptr<net::MemConn> Register(const std::string& addr) {
    auto pair = net::MakeMemConnPair(addr, "198.18.0.1:31000");
    toolchains::MutexLock lock(&state_->WorkerClientMux);
    state_->WorkerClients[pair.b->RemoteIP()] = pair.b;
    return pair.a;
  }
  // The group map of the one frame waiting on `end`, or nullopt.
  static std::optional<TVTAgentGroupMap> ReceivedUpdates(net::Conn& end) {
    std::string buf(1 << 16, '\0');
    // Silence is detected by time-out: if nothing arrives within 200ms the result is nullopt,
    // which the tests take as "nothing was sent".
    auto n = end.Read(buf, net::Deadline::After(200ms));
    if (!n) return std::nullopt;
    const std::string frame = buf.substr(0, *n);
    // The payload is the base64 text after the first colon. Without a colon, npos + 1 wraps to 0
    // and the whole frame is decoded.
    auto json = toolchains::base64::Decode(frame.substr(frame.find(':') + 1));
    EXPECT_TRUE(json.has_value());
    auto message = vt_common_typedef::UnmarshalInteraction(*json);
    EXPECT_TRUE(message.has_value());
    EXPECT_EQ(message->interaction.Flag, "agent_group_updates");
    auto updates = vt_common::AgentGroupUpdatesParamsGet(*message, kKey, {});
    EXPECT_TRUE(updates.has_value());
    return updates.value_or(TVTAgentGroupMap{});
  }
  // Compares whole lines, so the tests using it pin the exact log text, prefix included.
  bool Logged(std::string_view line) {
    for (const auto& l : log_.Lines()) {
      if (l == line) return true;
    }
    return false;
  }
  std::string GroupFile(const std::string& id) { return state_->Paths.AgentGroupsDir() + "/" + id; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string DBGroup(int id) {
    return standin_->AnswerForTest(
        fmt::format(R"(global sql SELECT "group" FROM agent WHERE "id" = {};)", id));
  }
};

TEST_F(AgentGroupsTest, TableReadTakesJsonAndLineReplies) {
  SetGroup(1, "web");
  SetGroup(2, "");
  auto json = state_->AgentGroupTableRead();
  ASSERT_TRUE(json.has_value()) << json.error().message();
  // The numeric id 1 comes back as "001", and a NULL group as an empty name.
  EXPECT_EQ(*json, (TVTAgentGroupMap{{"001", "web"}, {"002", ""}}));

  standin_->SetReplyHookForTest([](std::string_view) {
    testbed::WdbReplyPlan plan;
    // Line by line: 001|web is plain; 2|a|b is padded to 002 and split at the first bar only,
    // giving "a|b"; the blank line is ignored; 000|x is dropped; 7 has no bar and gets an empty
    // group; zz is no number and is dropped.
    plan.text = "ok 001|web\n2|a|b\n\n000|x\n7\nzz|q\n";
    return plan;
  });
  auto lines = state_->AgentGroupTableRead();
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(*lines, (TVTAgentGroupMap{{"001", "web"}, {"002", "a|b"}, {"007", ""}}));
}

TEST_F(AgentGroupsTest, WatcherLearnsFirstThenBroadcastsEachKindOfChange) {
  SetGroup(1, "web");
  SetGroup(2, "db");
  const auto worker = Register("198.18.0.71:40000");
  TVTAgentGroupWatch watch;
  // Against the empty starting map both agents count as changed and are logged, but FirstCycle
  // holds back the broadcast.
  state_->AgentGroupWatchCycle(watch);
  EXPECT_TRUE(Logged(
      "TVTClusterState:AgentGroupWatcherThread:info - Agent 001 group changed from '' to 'web'"));
  EXPECT_TRUE(
      Logged("TVTClusterState:AgentGroupWatcherThread:info - Skipping initial group broadcast on "
             "first iteration"));
  EXPECT_FALSE(ReceivedUpdates(*worker).has_value());
  EXPECT_FALSE(watch.FirstCycle);

  // One change of each kind before the next cycle: 001 renamed, with a quote in the name, 002
  // removed and 003 added.
  SetGroup(1, "it's");
  Seed(R"(global sql DELETE FROM agent WHERE "id" = 2;)");
  SetGroup(3, "new");
  log_.Clear();
  state_->AgentGroupWatchCycle(watch);
  EXPECT_TRUE(
      Logged("TVTClusterState:AgentGroupWatcherThread:info - Agent 001 group changed from 'web' to "
             "'it's'"));
  EXPECT_TRUE(Logged("TVTClusterState:AgentGroupWatcherThread:info - Agent 002 was removed"));
  // 002 comes last because GroupChanges lists the current IDs first and the removed ones after
  // them.
  EXPECT_TRUE(
      Logged("TVTClusterState:AgentGroupWatcherThread:info - Broadcasting group changes for "
             "agents: [001 003 002]"));
  // The removed agent 002 arrives with an empty name, since it is no longer in the current map.
  EXPECT_EQ(ReceivedUpdates(*worker),
            (TVTAgentGroupMap{{"001", "it's"}, {"002", ""}, {"003", "new"}}));

  log_.Clear();
  state_->AgentGroupWatchCycle(watch);  // nothing changed: nothing sent
  EXPECT_FALSE(ReceivedUpdates(*worker).has_value());
}

TEST_F(AgentGroupsTest, FailedOrEmptyReadAfterGroupsSkipsTheCycleAndKeepsThePreviousMap) {
  SetGroup(1, "web");
  const auto worker = Register("198.18.0.71:40000");
  TVTAgentGroupWatch watch;
  state_->AgentGroupWatchCycle(watch);
  // The first reply makes the read itself fail. The other two read as an empty table, which is
  // refused because the previous map holds one agent.
  for (const std::string reply : {"err Cannot execute SQL query: locked", "ok", "ok []"}) {
    SCOPED_TRACE(reply);
    standin_->SetReplyHookForTest([reply](std::string_view) {
      testbed::WdbReplyPlan plan;
      plan.text = reply;
      return plan;
    });
    state_->AgentGroupWatchCycle(watch);
    // The old map must survive; otherwise the next good read would be compared with the wrong
    // state.
    EXPECT_EQ(watch.Previous, (TVTAgentGroupMap{{"001", "web"}}));
    EXPECT_FALSE(ReceivedUpdates(*worker).has_value());
  }
  EXPECT_TRUE(
      Logged("TVTClusterState:AgentGroupWatcherThread:warning - Group table read came "
             "back empty after 1 agents; skipping this cycle"));
  standin_->SetReplyHookForTest({});
  SetGroup(1, "db");
  state_->AgentGroupWatchCycle(watch);
  EXPECT_EQ(ReceivedUpdates(*worker), (TVTAgentGroupMap{{"001", "db"}}));
}

TEST_F(AgentGroupsTest, BroadcastReachesReadersWhileOneWorkerStopsReading) {
  const auto w1 = Register("198.18.0.71:40000");
  const auto w2 = Register("198.18.0.72:40000");
  auto stalled = std::make_shared<testing::StalledConnForTest>("198.18.0.79:40000");
  {
    toolchains::MutexLock lock(&state_->WorkerClientMux);
    // Entered by hand, because Register creates only in-memory connections that do take writes.
    state_->WorkerClients["198.18.0.79"] = stalled;
  }
  const auto start = std::chrono::steady_clock::now();
  // 000 is left out while the frame is built, so the readers below see 004 alone.
  state_->BroadcastAgentGroupChanges({"000", "004"}, {{"004", "web"}});
  // One round may take 300ms; the bound leaves room for a slow machine and still fails if the
  // stalled worker blocks the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(ReceivedUpdates(*w1), (TVTAgentGroupMap{{"004", "web"}}));
  EXPECT_EQ(ReceivedUpdates(*w2), (TVTAgentGroupMap{{"004", "web"}}));
  EXPECT_TRUE(
      Logged("TVTClusterState:BroadcastAgentGroupChanges:error - Failed to send group "
             "updates to client 198.18.0.79:40000: i/o timeout"));
  toolchains::MutexLock lock(&state_->WorkerClientMux);
  // A worker whose write timed out must also be gone from the registry, as its stream may have
  // been cut in mid-frame.
  EXPECT_FALSE(state_->WorkerClients.contains("198.18.0.79"));
}

TEST_F(AgentGroupsTest, CheckSendsDifferencesAndClearsAgentsTheMasterLacks) {
  SetGroup(1, "web");
  SetGroup(2, "db");
  SetGroup(3, "");
  // This pair is not registered: the check answers on the connection it is given, not through the
  // registry.
  auto pair = net::MakeMemConnPair("198.18.0.71:40000", "198.18.0.70:31000");
  // 001 matches and is left out; 002 differs and gets the master's db; 003 is missing here and is
  // sent with its empty group; 005 is unknown to the master and is cleared; ../1 is not a
  // well-formed ID and is never sent back.
  const TVTAgentGroupMap offered = {{"001", "web"}, {"002", "old"}, {"005", "x"}, {"../1", "y"}};
  ASSERT_TRUE(state_->ProcessAgentGroupsCheck(offered, pair.b));
  EXPECT_EQ(ReceivedUpdates(*pair.a), (TVTAgentGroupMap{{"002", "db"}, {"003", ""}, {"005", ""}}));

  // A worker that stopped reading costs one deadline, and the check still returns.
  auto stalled = std::make_shared<testing::StalledConnForTest>("198.18.0.79:40000");
  const auto start = std::chrono::steady_clock::now();
  // The send fails here, yet the check reports success, because only a bad read of the master's
  // table is returned as an error.
  EXPECT_TRUE(state_->ProcessAgentGroupsCheck(offered, stalled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_TRUE(
      Logged("TVTClusterState:SendAgentGroupUpdates:error - Failed to send group "
             "updates: i/o timeout"));

  // An empty master table while the worker offers groups is taken as a bad read.
  Seed(R"(global sql DELETE FROM agent;)");
  // The master now has no agents while four are offered. Taking that at face value would clear
  // 001, 002 and 005 on the worker.
  auto refused = state_->ProcessAgentGroupsCheck(offered, pair.b);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(ReceivedUpdates(*pair.a).has_value());
}

TEST_F(AgentGroupsTest, WorkerWritesFilesAndRowsAndRefusesBadNames) {
  state_->Config.VcCluster = vt_tevra::TVTevraConfigCluster{.NodeType = "worker"};
  for (int id : {1, 2, 3, 4, 5, 6, 7, 8}) SetGroup(id, "before");
  std::filesystem::create_directories(state_->Paths.AgentGroupsDir());
  // The file has to exist beforehand, so that the empty name for 003 really removes something
  // instead of finding no file.
  std::ofstream(GroupFile("003")) << "before\n";
  // "1" must end up as file 001. The two long names mark the limit: 255 characters are accepted,
  // 256 refused. The names with a path part or a line break must be refused before they reach a
  // file or the database.
  const TVTAgentGroupMap updates = {{"1", "web"},    {"002", "it's"},
                                    {"003", ""},     {"004", "../etc"},
                                    {"005", ".."},   {"006", std::string(256, 'a')},
                                    {"007", "a\nb"}, {"000", "x"},
                                    {"zz", "web"},   {"008", std::string(255, 'b')}};
  state_->ApplyAgentGroupUpdates(updates);
  EXPECT_EQ(Read(GroupFile("001")), "web\n");
  EXPECT_EQ(Read(GroupFile("002")), "it's\n");
  EXPECT_EQ(Read(GroupFile("008")), std::string(255, 'b') + "\n");
  EXPECT_FALSE(std::filesystem::exists(GroupFile("003")));
  EXPECT_EQ(DBGroup(1), R"(ok [{"group":"web"}])");
  EXPECT_EQ(DBGroup(2), R"(ok [{"group":"it's"}])");
  EXPECT_EQ(DBGroup(3), R"(ok [{"group":null}])");
  for (const char* refused : {"004", "005", "006", "007", "000"}) {
    EXPECT_FALSE(std::filesystem::exists(GroupFile(refused))) << refused;
  }
  // A refused name skips the whole pair, so the row keeps its old group just as no file appears.
  for (int id : {4, 5, 6, 7}) EXPECT_EQ(DBGroup(id), R"(ok [{"group":"before"}])") << id;
  // DBGroup(2) shows only the stored result; the command text proves that the quote was doubled in
  // the statement itself.
  bool doubled = false;
  for (const auto& c : standin_->CommandsForTest())
    doubled |= c.find("'it''s'") != std::string::npos;
  EXPECT_TRUE(doubled);
  EXPECT_TRUE(
      Logged("TVTClusterClient:ProcessAgentGroupUpdates:error - Invalid agent id 'zz': "
             "parsing \"zz\": invalid syntax"));
  EXPECT_TRUE(Logged(
      "TVTClusterClient:ProcessAgentGroupUpdates:info - Skipping agent 000 (local manager agent)"));
}

TEST_F(AgentGroupsTest, GroupFilesAreReplacedKeepingModeAndOwnerOrCreated0660GroupTevra) {
  const group* tevra = ::getgrnam("tevra");
  // Changing ownership needs root, and the group must exist for its gid to be compared, so the
  // test is skipped elsewhere.
  if (::geteuid() != 0 || tevra == nullptr) GTEST_SKIP() << "needs root and the tevra group";
  std::filesystem::create_directories(state_->Paths.AgentGroupsDir());
  std::ofstream(GroupFile("001")) << "old\n";
  // Mode 0640 and group 0 differ from what a new file gets, so the checks below can tell kept
  // attributes from the defaults.
  ASSERT_EQ(::chmod(GroupFile("001").c_str(), 0640), 0);
  ASSERT_EQ(::chown(GroupFile("001").c_str(), 0, 0), 0);
  SetGroup(1, "");
  SetGroup(2, "");
  state_->ApplyAgentGroupUpdates({{"001", "new"}, {"002", "fresh"}});
  struct stat kept {
  }, created{};
  ASSERT_EQ(::stat(GroupFile("001").c_str(), &kept), 0);
  ASSERT_EQ(::stat(GroupFile("002").c_str(), &created), 0);
  // The mask removes the file type bits that st_mode also carries, leaving the permission bits.
  EXPECT_EQ(kept.st_mode & 07777, 0640u);
  EXPECT_EQ(kept.st_gid, 0u);
  EXPECT_EQ(created.st_mode & 07777, 0660u);
  EXPECT_EQ(created.st_gid, tevra->gr_gid);
  EXPECT_EQ(Read(GroupFile("001")), "new\n");
  // No dot-named leftover of the replacement may remain next to the group files.
  for (const auto& entry : std::filesystem::directory_iterator(state_->Paths.AgentGroupsDir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

TEST_F(AgentGroupsTest, AfterADatabaseTimeOutTheRemainingFilesAreWrittenWithoutUpdates) {
  // Shorter than the 600ms delay set below, so the first UPDATE is certain to time out.
  state_->DBLimits.global_wait = 200ms;
  standin_->SetReplyHookForTest([](std::string_view command) {
    testbed::WdbReplyPlan plan;
    if (command.find("UPDATE agent") != std::string_view::npos) plan.delay = 600ms;
    return plan;
  });
  // 001 gets its file, then its UPDATE times out and sets database_skipped; 002 and 003 get their
  // files and go no further.
  state_->ApplyAgentGroupUpdates({{"001", "a"}, {"002", "b"}, {"003", "c"}});
  for (const char* id : {"001", "002", "003"}) EXPECT_TRUE(std::filesystem::exists(GroupFile(id)));
  WaitUntilNoAbandonedExchange();
  int updates = 0;
  for (const auto& c : standin_->CommandsForTest())
    updates += c.find("UPDATE agent") != std::string::npos;
  // Exactly one UPDATE reached the database, that of the agent that timed out; three would mean
  // one wait for each agent.
  EXPECT_EQ(updates, 1);
  int warnings = 0;
  for (const auto& l : log_.Lines())
    warnings += l.find(":warning - Database timed out") != std::string::npos;
  EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace vt_cluster_state
