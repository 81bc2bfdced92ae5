// The worker's side of the inventory checks against the stand-in database:
// the scanner, the comparison, the answers and their frames.
#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "vt_cluster_daemon/vt_cluster_state/agent_tools_for_test.hpp"
#include "vt_cluster_daemon/vt_cluster_state/db_test_support.hpp"
#include "vt_cluster_daemon/vt_cluster_state/file_sync_testing.hpp"
#include "vt_cluster_daemon/vt_cluster_state/inventory_tables.hpp"
#include "vt_common/inventory_params.hpp"

namespace vt_cluster_state {
namespace {

using namespace std::chrono_literals;
namespace td = vt_common_typedef;

// SetUp gives this key to the state and Sent() decodes the frames with it, so both ends must keep
// using the same value.
const std::string kKey(32, 'k');

// Builds a hook that applies `plan` to every command containing `marker` and a default plan to the
// others. Both arguments are captured by value, so the hook stays valid after the caller's
// temporaries are gone.
testbed::WdbReplyHook PlanFor(std::string marker, testbed::WdbReplyPlan plan) {
  return [marker, plan](std::string_view command) {
    return command.find(marker) != std::string_view::npos ? plan : testbed::WdbReplyPlan{};
  };
}

class TableAnswerTest : public DatabaseTest {
 protected:
  // Registers agent 001 alone. A test that needs the scanner to visit more agents replaces the map
  // before its pass.
  void SetUp() override {
    DatabaseTest::SetUp();
    state_->SetMasterKey(kKey);
    toolchains::MutexLock lock(&state_->ClientKeysMux);
    state_->ClientKeysMap = {{"001", "x"}};
  }
  // Writes the values the tests compare against: the given fim_file completion, 5 for
  // syscollector-ports, a last full scan of 9, and policies p1 and p2 ending at 10 and 20. No
  // other component gets a sync_info row.
  void SeedAgent(const std::string& agent, int fim_rows, int64_t fim_completion) {
    Seed(
        fmt::format("agent {} sql INSERT INTO sync_info (component, last_completion) VALUES "
                    "('fim_file', {}), ('syscollector-ports', 5);",
                    agent, fim_completion));
    Seed(
        fmt::format("agent {} sql INSERT INTO vuln_metadata (LAST_PARTIAL_SCAN, LAST_FULL_SCAN) "
                    "VALUES (1, 9);",
                    agent));
    Seed(
        fmt::format("agent {} sql INSERT INTO sca_scan_info (id, end_scan, policy_id) VALUES "
                    "(1, 10, 'p1'), (2, 20, 'p2');",
                    agent));
    // The recursive query below starts with an unconditional SELECT 1, so it would insert one row
    // even for a count of zero.
    if (fim_rows == 0) return;
    Seed(
        fmt::format("agent {} sql INSERT INTO fim_entry (full_path, date) WITH RECURSIVE n(i) "
                    "AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) SELECT '/f/' || "
                    "i, i FROM n;",
                    agent, fim_rows));
  }
  // Puts one row in each of the four assessment tables, which is why the assessment test expects a
  // single row per queued table.
  void SeedSCADetails(const std::string& agent) {
    Seed("agent " + agent + " sql INSERT INTO sca_check (id, policy_id) VALUES (7, 'p1');");
    Seed("agent " + agent +
         " sql INSERT INTO sca_check_compliance (id_check, key) VALUES (7, 'cis');");
    Seed("agent " + agent + " sql INSERT INTO sca_check_rules (id_check, rule) VALUES (7, 'r');");
    Seed("agent " + agent + " sql INSERT INTO sca_policy (id, name) VALUES ('p1', 'P');");
  }
  // Waits for the answers, then returns what the row sending thread would
  // send of them, read back as the master reads it.
  std::vector<td::TVTRowInfoTransport> Sent() {
    // The wait must come first: try_pop does not block, so an answer still being read would be
    // missed. EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(state_->TableAnswers.WaitIdle(10s));
    std::stop_source stop;
    // Does the sending on the test's own thread. The stop token is never triggered, and a send
    // that fails shows up as a missing frame in the caller's count.
    while (auto wrapper = state_->DBClientQueuePumpChan.try_pop()) {
      (void)state_->DBRowInfoPumpSend(*wrapper, stop.get_token());
    }
    std::vector<td::TVTRowInfoTransport> sent;
    // A frame that cannot be decoded is recorded as a failure and left out of the result, so the
    // remaining frames are still examined.
    while (auto frame = state_->WorkerClientChan.try_pop()) {
      const auto message = testing::Received(*frame);
      EXPECT_EQ(message.interaction.Flag, vt_common::kAgentRowInfoFlag);
      auto row = vt_common::AgentRowInfoParamsGet(message, kKey, {});
      EXPECT_TRUE(row.has_value());
      if (row) sent.push_back(std::move(*row));
    }
    // Once everything queued has been sent, no rows may still be counted as held.
    EXPECT_EQ(state_->DBAnswerRowsHeld.load(), 0u);
    return sent;
  }
  // Takes the answers off the queue before they become frames, so a test can look at whole tables.
  // DBRowInfoPumpSend is bypassed here, and DBAnswerRowsHeld is not checked as it is in Sent().
  std::vector<td::TVTRowInfoWrapper> Queued() {
    EXPECT_TRUE(state_->TableAnswers.WaitIdle(10s));
    std::vector<td::TVTRowInfoWrapper> queued;
    while (auto wrapper = state_->DBClientQueuePumpChan.try_pop()) queued.push_back(*wrapper);
    return queued;
  }
  bool Logged(std::string_view text) {
    for (const auto& line : log_.Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// One agent's error reply must cost that agent its entry and no other. Agent 000 is in the key map
// too, but is not seeded and must get no entry.
TEST_F(TableAnswerTest, ScannerSkipsAFailingAgentAndKeepsTheOthers) {
  {
    toolchains::MutexLock lock(&state_->ClientKeysMux);
    state_->ClientKeysMap = {{"000", "x"}, {"001", "x"}, {"002", "x"}, {"003", "x"}};
  }
  for (const char* agent : {"001", "002", "003"}) SeedAgent(agent, 0, 100);
  Connect();
  // The marker names both agent and table, so the same count for agents 001 and 003 gets its
  // normal reply.
  standin_->SetReplyHookForTest(PlanFor("agent 002 sql select count(*) from sync_info",
                                        {.text = "err Cannot execute SQL query"}));
  state_->DBVelmorSyncAgentInfoPass();
  toolchains::MutexLock lock(&state_->DBAgentSyncMux);
  for (const char* agent : {"001", "003"}) {
    SCOPED_TRACE(agent);
    // Presence is asserted first because operator[] below would create a missing agent with
    // default values.
    ASSERT_TRUE(state_->DBAgentCurrentSyncInfo.contains(agent));
    EXPECT_EQ(state_->DBAgentCurrentSyncInfo[agent]["fim_file"].LastCompletion, 100);
    EXPECT_EQ(state_->DBAgentCurrentVulnMetadata[agent].LastFullScan, 9);
    EXPECT_EQ(state_->DBAgentCurrentSyncSCAScanInfo[agent]["p2"].EndScan, 20);
  }
  EXPECT_FALSE(state_->DBAgentCurrentSyncInfo.contains("002"));
  EXPECT_FALSE(state_->DBAgentCurrentSyncInfo.contains("000"));
  EXPECT_TRUE(Logged("TVTClusterState:DBVelmorRunQuery:error"));
}

// The pass is held up in a database read while the test takes the three state mutexes. The first
// reply needs 600 ms and the test starts after 150 ms, so a mutex held across the read would block
// for about 450 ms, well over the 300 ms allowed.
TEST_F(TableAnswerTest, ScannerHoldsNoStateLockWhileReading) {
  SeedAgent("001", 0, 100);
  Connect();
  standin_->SetReplyHookForTest(PlanFor("from sync_info", {.delay = 600ms}));
  // A jthread joins when the test body ends, so the pass cannot outlive the local scope it was
  // started in.
  std::jthread pass([&] { state_->DBVelmorSyncAgentInfoPass(); });
  std::this_thread::sleep_for(150ms);
  const auto start = std::chrono::steady_clock::now();
  {
    toolchains::MutexLock a(&state_->DBAgentSyncMux);
    toolchains::MutexLock b(&state_->DBVelmorAgentTimeStampUpdateMux);
    toolchains::MutexLock c(&state_->ClientKeysMux);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
}

// The worker's time stamp is 100 and its table has 12 rows. A master stamp of "100" gets one
// acknowledgment, while "" and "99" differ from it and get 12 frames, one for each row.
TEST_F(TableAnswerTest, AnAnswerIsAnAcknowledgmentOrTheWholeTable) {
  SeedAgent("001", 12, 100);
  Connect();
  state_->DBVelmorSyncAgentInfoPass();
  struct Case {
    const char* name;
    std::string master_stamp;
    size_t want_frames;
  };
  const Case cases[] = {
      {"same time stamp", "100", 1}, {"first check", "", 12}, {"older time stamp", "99", 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_->CheckReceivedTimestamp("001", "fim_file", c.master_stamp);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), c.want_frames);
    if (c.want_frames == 1) {
      EXPECT_TRUE(sent[0].SameTimeStamp);
      EXPECT_EQ(sent[0].TotalIncoming, 0);
      EXPECT_TRUE(sent[0].Row.is_null());
      EXPECT_EQ(sent[0].TableTimeStamp, "");
      // The check named the component fim_file, but the answer names the table that holds its
      // rows.
      EXPECT_EQ(sent[0].TableName, "fim_entry");
      continue;
    }
    // Every frame repeats the total and the time stamp, and the rows keep their table order: index
    // 0 is /f/1 and index 11 is /f/12.
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_FALSE(sent[i].SameTimeStamp);
      EXPECT_EQ(sent[i].TotalIncoming, 12);
      EXPECT_EQ(sent[i].TableTimeStamp, "100");
      EXPECT_EQ(sent[i].Operation, "insert");
      EXPECT_EQ(sent[i].Row.value("full_path", ""), "/f/" + std::to_string(i + 1));
      EXPECT_FALSE(sent[i].SCATimeStampMap.has_value());
    }
  }
}

TEST_F(TableAnswerTest, ChecksThatAreNotAnswered) {
  SeedAgent("001", 12, 100);
  Connect();
  state_->DBVelmorSyncAgentInfoPass();
  // One less than the 12 seeded rows, so the first case is just over the cap.
  state_->Timings.TableAnswerRowCap = 11;
  struct Case {
    const char* name;
    std::string agent, component;
    const char* logged;  // nullptr: nothing
  };
  // syscollector-hotfixes is a component without a seeded sync_info row, agent 009 is not in the
  // key map, and fim_entry is the name of a table, not of a component.
  const Case cases[] = {
      {"over the row cap", "001", "fim_file", "not answered"},
      {"no sync_info row", "001", "syscollector-hotfixes",
       "Received time stamp table does not exist: syscollector-hotfixes"},
      {"unknown agent", "009", "fim_file", nullptr},
      {"unknown component", "001", "fim_entry", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so a line logged by an earlier one cannot satisfy the search.
    log_.Clear();
    state_->CheckReceivedTimestamp(c.agent, c.component, "");
    EXPECT_TRUE(Queued().empty());
    if (c.logged != nullptr) EXPECT_TRUE(Logged(c.logged));
  }
}

TEST_F(TableAnswerTest, RowsGoWithTheTimeStampTheyWereComparedWith) {
  SeedAgent("001", 3, 100);
  Connect();
  state_->DBVelmorSyncAgentInfoPass();
  // Keeps the answer waiting on its row count for 400 ms, long enough for the stamp to be changed
  // below while the read is under way. The hook is set after the pass so that only the answer is
  // slowed.
  standin_->SetReplyHookForTest(PlanFor("count(*) from fim_entry", {.delay = 400ms}));
  state_->CheckReceivedTimestamp("001", "fim_file", "");
  {
    toolchains::MutexLock lock(&state_->DBAgentSyncMux);
    state_->DBAgentCurrentSyncInfo["001"]["fim_file"].LastCompletion = 200;
  }
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  // A stamp looked up after the read would be 200, which is not the one the check was compared
  // with.
  for (const auto& row : sent) EXPECT_EQ(row.TableTimeStamp, "100");
}

TEST_F(TableAnswerTest, ChecksBeforeTheFirstPassAreAnsweredAfterIt) {
  SeedAgent("001", 2, 100);
  Connect();
  state_->Timings.EarlyCheckCap = 2;
  state_->CheckReceivedTimestamp("001", "fim_file", "");
  state_->CheckReceivedTimestamp("001", "fim_file", "");  // the same check again
  // Fits under the cap of two because the repeated fim_file check took no place of its own. Its
  // stamp equals the seeded 5, so it will be acknowledged.
  state_->CheckReceivedTimestamp("001", "syscollector-ports", "5");
  state_->CheckReceivedTimestamp("001", "vuln_metadata", "");  // over the cap
  EXPECT_TRUE(Logged("Too many checks before the first inventory scan"));
  EXPECT_TRUE(Queued().empty());
  state_->DBVelmorSyncAgentInfoPass();
  const auto sent = Sent();
  // Two fim_file rows and one acknowledgment for the ports. The check refused over the cap adds
  // nothing, although vuln_metadata has a seeded row.
  ASSERT_EQ(sent.size(), 3u);
  size_t rows = 0, acks = 0;
  for (const auto& t : sent) (t.SameTimeStamp ? acks : rows) += 1;
  EXPECT_EQ(rows, 2u);
  EXPECT_EQ(acks, 1u);
}

// The comparison runs over the worker's policies, p1 at 10 and p2 at 20. A policy that is missing
// or different in the master's map causes an answer; one that only the master has, such as p3,
// does not.
TEST_F(TableAnswerTest, AssessmentChecksCompareEachPolicyOfTheWorker) {
  SeedAgent("001", 0, 100);
  SeedSCADetails("001");
  Connect();
  state_->DBVelmorSyncAgentInfoPass();
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Map master;
    bool answered;
  };
  const Case cases[] = {
      {"master has none", {}, true},
      {"all equal", {{"p1", "10"}, {"p2", "20"}}, false},
      {"one differs", {{"p1", "10"}, {"p2", "21"}}, true},
      {"one missing", {{"p1", "10"}}, true},
      {"a policy only the master knows", {{"p1", "10"}, {"p2", "20"}, {"p3", "1"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_->CheckReceivedSCATimestamps("001", c.master);
    const auto queued = Queued();
    if (!c.answered) {
      EXPECT_TRUE(queued.empty());
      continue;
    }
    std::vector<std::string> tables;
    // An answer is four tables in a fixed order, each carrying the scan times of both policies.
    // The single table time stamp stays empty because the map takes its place.
    for (const auto& w : queued) {
      tables.push_back(w.TableName);
      EXPECT_EQ(w.Rows.size(), 1u);
      EXPECT_EQ(w.SCATimeStampMap.size(), 2u);
      EXPECT_EQ(w.SCATimeStampMap.at("p2").EndScan, 20);
      EXPECT_TRUE(w.TableTimeStamp.empty());
      EXPECT_FALSE(w.SameTimeStamp);
    }
    EXPECT_EQ(tables, (std::vector<std::string>{"sca_check", "sca_check_compliance",
                                                "sca_check_rules", "sca_policy"}));
    // Queued() removed the wrappers without sending them, so the count of held rows is set back by
    // hand before the next case.
    state_->DBAnswerRowsHeld = 0;
  }
  state_->CheckReceivedSCATimestamps("002", {});  // no scans of that agent here
  EXPECT_TRUE(Queued().empty());
}

// The third of the four tables fails after the first two have been read. Those must not be queued
// on their own, and their rows must no longer count as held.
TEST_F(TableAnswerTest, AFailedAssessmentReadSendsNoneOfTheTables) {
  SeedAgent("001", 0, 100);
  SeedSCADetails("001");
  Connect();
  state_->DBVelmorSyncAgentInfoPass();
  standin_->SetReplyHookForTest(
      PlanFor("select * from sca_check_rules", {.text = "err Cannot execute SQL query"}));
  state_->CheckReceivedSCATimestamps("001", {});
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(state_->DBAnswerRowsHeld.load(), 0u);
}

TEST_F(TableAnswerTest, TheActiveAgentListIsReusedForAFewSeconds) {
  // The script adds a line to the runs file each time it is executed, so the number of newlines
  // tells a fresh run from a cached answer.
  ASSERT_TRUE(testing::AgentToolsForTest::InstallScript(
      root_, "echo run >> " + root_ + "/runs\necho '   ID: 001, Name: a, IP: any, Active'\n"));
  state_->Timings.ActiveAgentCacheLife = 500ms;
  auto runs = [&] {
    std::ifstream in(root_ + "/runs");
    return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
  };
  // With a cache life of 500 ms, the first call runs the script and the second reuses its answer.
  // The 700 ms pause lets that answer expire, so the third call makes it two runs, and the fourth
  // reuses the new answer.
  const std::chrono::milliseconds pauses[] = {0ms, 0ms, 700ms, 0ms};
  const int want_runs[] = {1, 1, 2, 2};
  for (size_t i = 0; i < std::size(pauses); ++i) {
    std::this_thread::sleep_for(pauses[i]);
    auto active = state_->ActiveAgentsCached();
    ASSERT_TRUE(active.has_value()) << active.error().message();
    EXPECT_EQ(*active, std::set<std::string>{"001"});
    EXPECT_EQ(runs(), want_runs[i]) << "call " << i;
  }
}

}  // namespace
}  // namespace vt_cluster_state
