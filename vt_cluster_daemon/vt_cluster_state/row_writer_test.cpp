// The row writer with an injected clock and the stand-in database daemon:
// when a gathered transfer is finished and how, what finishing changes in
// the shared maps, the bounds on what is gathered, and the passing on.
#include <fmt/format.h>

#include "toolchains/base/base64.hpp"
#include "toolchains/net_tools/mem_conn.hpp"
#include "vt_cluster_daemon/vt_cluster_state/agent_tools_for_test.hpp"
#include "vt_cluster_daemon/vt_cluster_state/db_test_support.hpp"
#include "vt_common/inventory_params.hpp"

namespace vt_cluster_state {
namespace {

using namespace std::chrono_literals;
namespace td = vt_common_typedef;
namespace net = toolchains::net;
using testbed::WdbReplyPlan;

const std::string kKey(32, 'k');
const std::string kWorkerA = "198.18.0.41";
const std::string kWorkerB = "198.18.0.42";
constexpr std::string_view kComponent = "syscollector-hotfixes";

// The default stamp "200" differs from the "100" that SeedAgent stores, so a test can tell whether
// a transfer's stamp was taken over.
td::TVTRowInfoTransport Hotfix(const std::string& agent, int64_t total, const std::string& name,
                               const std::string& stamp = "200") {
  td::TVTRowInfoTransport t;
  t.TableName = "sys_hotfixes";
  t.AgentID = agent;
  t.Operation = "insert";
  t.TotalIncoming = total;
  t.TableTimeStamp = stamp;
  t.Row = {{"scan_id", 1}, {"scan_time", "t"}, {"hotfix", name}, {"checksum", "c"}};
  return t;
}

td::TVTRowInfoTransport Ack(const std::string& agent) {
  td::TVTRowInfoTransport t;
  t.TableName = "sys_hotfixes";
  t.AgentID = agent;
  t.SameTimeStamp = true;
  return t;
}

// `n` hotfix rows of one answer announcing `total`.
std::vector<td::TVTRowInfoTransport> Answer(const std::string& agent, int n, int64_t total) {
  std::vector<td::TVTRowInfoTransport> rows;
  for (int i = 0; i < n; ++i) rows.push_back(Hotfix(agent, total, fmt::format("KB{}", i)));
  return rows;
}

// Tests call the writer's intake and sweep directly on their own thread, so each result follows
// from the rows fed and the time added. Only the last test runs the real writer loop.
class RowWriterTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A master by default, because forwarding and the assessment scan map are handled only there;
    // worker tests replace this.
    state_->Config.VcCluster = vt_tevra::TVTevraConfigCluster{.NodeType = "master"};
    state_->SetMasterKey(kKey);
    // Reads now_ at each call, so adding to now_ moves the writer's clock. The active agent cache
    // uses the steady clock and is not affected.
    state_->Now = [this] { return now_; };
    state_->SetDebugLevel("4");
    Connect();
  }
  // The byte count is what the bounds are checked against; it need not match the row's real size.
  void Feed(const std::string& sender, td::TVTRowInfoTransport row, size_t bytes = 100) {
    state_->DBRowWriterTake({sender, std::move(row), bytes});
  }
  void Feed(const std::string& sender, const std::vector<td::TVTRowInfoTransport>& rows) {
    for (const auto& row : rows) Feed(sender, row);
  }
  // Time adds up over calls: 15s followed by 1s puts the second sweep 16s after the rows were fed.
  void SweepAfter(std::chrono::milliseconds elapsed) {
    now_ += elapsed;
    state_->DBRowWriterSweep();
  }
  // The hotfix names in agent `agent`'s table, sorted.
  std::string Hotfixes(const std::string& agent = "001") {
    return standin_->AnswerForTest("agent " + agent +
                                   " sql select hotfix from sys_hotfixes order by hotfix;");
  }
  // Agent 001: one stored row, a stored time stamp and a check out.
  void SeedAgent() {
    Seed(R"(agent 001 syscollector_hotfixes save2 {"attributes":{"scan_id":1,"scan_time":"t",)"
         R"("hotfix":"OLD","checksum":"c"}})");
    // Stamp "100" and a locked component are the starting point: a stored transfer changes both, a
    // failed or acknowledged one only unlocks.
    toolchains::MutexLock lock(&state_->DBVelmorAgentTimeStampUpdateMux);
    state_->DBTableTimeStampMap["001"][std::string(kComponent)] = "100";
    state_->DBTableLockMap["001"][std::string(kComponent)] = {std::string(kTableLocked), now_};
  }
  // The lookup inserts what is missing, so an agent without a stamp reads as an empty string.
  std::string Stamp(const std::string& agent = "001") {
    toolchains::MutexLock lock(&state_->DBVelmorAgentTimeStampUpdateMux);
    return state_->DBTableTimeStampMap[agent][std::string(kComponent)];
  }
  std::string LockState(const std::string& agent = "001") {
    toolchains::MutexLock lock(&state_->DBVelmorAgentTimeStampUpdateMux);
    return state_->DBTableLockMap[agent][std::string(kComponent)].LockState;
  }
  bool Gathering(const std::string& agent = "001", std::string_view table = "sys_hotfixes") {
    toolchains::MutexLock lock(&state_->DBVelmorAgentTimeStampUpdateMux);
    return state_->DBRowsGathering(agent, table);
  }
  // Counts recorded commands addressed to an agent, which covers clears and inserts alike; other
  // commands to the daemon are left out.
  size_t AgentCommands() {
    size_t n = 0;
    for (const auto& c : standin_->CommandsForTest()) n += c.starts_with("agent ") ? 1 : 0;
    return n;
  }
  // End b goes into the registry as the worker's connection; the returned end a is where the test
  // reads what that worker was sent.
  std::shared_ptr<net::MemConn> Register(const std::string& ip) {
    auto pair = net::MakeMemConnPair(ip + ":40000", "198.18.0.40:31000");
    toolchains::MutexLock lock(&state_->WorkerClientMux);
    state_->WorkerClients[ip] = pair.b;
    return pair.a;
  }

  // Far beyond the epoch, which is the default of NextClear, so a transfer's first clear is never
  // held back.
  std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point{} + std::chrono::hours(500000);
};

TEST_F(RowWriterTest, SweepTable) {
  auto bad_row = Hotfix("001", 2, "KB1");
  // The row count still matches the announced total, so this transfer gets past the completeness
  // check and fails while its commands are generated.
  bad_row.Row["scan_id"] = "one";  // fails generation
  struct Case {
    const char* name;
    std::vector<td::TVTRowInfoTransport> rows;
    std::vector<std::chrono::milliseconds> sweeps;  // time before each sweep
    std::string table_after;                        // hotfixes of agent 001
    std::string stamp_after;
    std::string lock_after;
    bool gathering_after;
  };
  const std::string old = R"(ok [{"hotfix":"OLD"}])";
  const std::string fresh = R"(ok [{"hotfix":"KB0"},{"hotfix":"KB1"},{"hotfix":"KB2"}])";
  // Shortfall trace: sweeps one to six raise the count from 0 to 6 and keep the transfer; the
  // seventh finds 6 above the limit of 5 and fails it. Two sweeps therefore leave it gathering,
  // seven end it. With four rows for a total of three, the fourth is only counted as extra, and
  // any extra row rules out completion.
  const Case cases[] = {
      {"complete after the quiet period",
       Answer("001", 3, 3),
       {15s},
       fresh,
       "200",
       "Unlocked",
       false},
      {"too young", Answer("001", 3, 3), {14s}, old, "100", "Locked", true},
      {"acknowledgment keeps the stored time stamp",
       {Ack("001")},
       {15s},
       old,
       "100",
       "Unlocked",
       false},
      {"one row too many", Answer("001", 4, 3), {15s}, old, "100", "Unlocked", false},
      {"shortfall with budget", Answer("001", 2, 3), {15s, 1s}, old, "100", "Locked", true},
      {"shortfall without budget",
       Answer("001", 2, 3),
       {15s, 1s, 1s, 1s, 1s, 1s, 1s},
       old,
       "100",
       "Unlocked",
       false},
      {"a row that fails generation",
       {Hotfix("001", 2, "KB0"), bad_row},
       {15s},
       old,
       "100",
       "Unlocked",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeedAgent();
    standin_->ClearCommandsForTest();
    Feed(kWorkerA, c.rows);
    for (auto elapsed : c.sweeps) SweepAfter(elapsed);
    EXPECT_EQ(Hotfixes(), c.table_after);
    EXPECT_EQ(Stamp(), c.stamp_after);
    EXPECT_EQ(LockState(), c.lock_after);
    EXPECT_EQ(Gathering(), c.gathering_after);
    // An unchanged table is not enough: a clear followed by a failed write must not happen either,
    // so these cases may not have sent even the DELETE.
    if (c.table_after == old) {
      EXPECT_EQ(AgentCommands(), 0u);
    }
    // Eight sweeps exceed the seven that a short transfer needs from a fresh count.
    for (int i = 0; i < 8; ++i) SweepAfter(1h);  // whatever is left ends before the next case
    EXPECT_FALSE(Gathering());
    // Failing a transfer leaves its shortfall count in place; only a stored one erases it. Without
    // this, the next short case would start with its budget spent.
    state_->DBRowWriter.Shortfalls.clear();
    Seed("agent 001 sql DELETE FROM sys_hotfixes;");
  }
}

TEST_F(RowWriterTest, IdentifiersAreCheckedBeforeAnyCommand) {
  // Two agent IDs that are not all digits, and one table without an insert form. The totals match,
  // so each transfer reaches the identifier check instead of failing as incomplete.
  for (const auto& [agent, table] : std::vector<std::pair<std::string, std::string>>{
           {"00a", "sys_hotfixes"}, {"1;", "sys_hotfixes"}, {"001", "sync_info"}}) {
    auto rows = Answer(agent, 2, 2);
    for (auto& row : rows) row.TableName = table;
    standin_->ClearCommandsForTest();
    Feed(kWorkerA, rows);
    SweepAfter(15s);
    EXPECT_EQ(AgentCommands(), 0u) << agent << " " << table;
    EXPECT_FALSE(Gathering(agent, table));
  }
}

TEST_F(RowWriterTest, AFailingClearBacksOffAndFailsAfterItsTries) {
  SeedAgent();
  state_->RowLimits.ClearTries = 3;
  state_->RowLimits.ClearBackoff = 2s;
  WdbReplyPlan refused;
  refused.text = "err Cannot execute SQL query: database is locked";
  // The DELETE is answered with an error and not carried out.
  refused.execute = false;
  standin_->SetReplyHookForTest([refused](std::string_view command) {
    return command.find("DELETE") != std::string_view::npos ? refused : WdbReplyPlan{};
  });
  Feed(kWorkerA, Answer("001", 2, 2));
  // The write is not tried after a failed clear, so every agent command counted here is a clear.
  const auto clears = [&] { return AgentCommands(); };
  // Fails at 15s on the test's time line; the pause is 2s times 1, so the next clear may run at
  // 17s.
  SweepAfter(15s);  // first try
  EXPECT_EQ(clears(), 1u);
  SweepAfter(1s);  // within the pause: not tried
  EXPECT_EQ(clears(), 1u);
  // At 17s the pause is just over, as only an earlier time is held back. The second failure
  // doubles the pause to 4s, which puts the third try at 21s; the sweep at 20s sends nothing.
  SweepAfter(1s);  // second try, next pause 4 s
  SweepAfter(3s);
  EXPECT_EQ(clears(), 2u);
  EXPECT_TRUE(Gathering());
  // The third failure reaches ClearTries, so the transfer ends and its component is unlocked,
  // while the old stamp stays.
  SweepAfter(1s);  // third try: the transfer fails
  EXPECT_EQ(clears(), 3u);
  EXPECT_FALSE(Gathering());
  EXPECT_EQ(LockState(), "Unlocked");
  EXPECT_EQ(Stamp(), "100");
  SweepAfter(10s);
  EXPECT_EQ(clears(), 3u);
}

TEST_F(RowWriterTest, TwoWorkersAnsweringTheSameTableStoreOneAnswer) {
  SeedAgent();
  Feed(kWorkerA, Answer("001", 2, 2));
  auto other = Answer("001", 3, 3);
  other[0].Row["hotfix"] = "KB9";
  // Both transfers are due in the same sweep. The maps are ordered by sender text, so worker A's
  // comes first and is stored; finishing it removes worker B's rows as well, and B's entry in the
  // due list is then skipped.
  Feed(kWorkerB, other);
  SweepAfter(15s);
  EXPECT_EQ(Hotfixes(), R"(ok [{"hotfix":"KB0"},{"hotfix":"KB1"}])");
  EXPECT_FALSE(Gathering());
  EXPECT_TRUE(state_->DBRowWriter.Transfers.empty());
  // Finishing subtracts the bytes of both senders, 200 and 300, though only one answer was stored.
  EXPECT_EQ(state_->DBRowWriter.Bytes, 0u);
  auto forwarded = state_->DBBroadcastChan.try_pop();
  ASSERT_TRUE(forwarded.has_value());
  EXPECT_EQ(forwarded->SenderIP, kWorkerA);
  EXPECT_EQ(forwarded->RowInfo.size(), 2u);
  EXPECT_FALSE(state_->DBBroadcastChan.try_pop().has_value());
}

TEST_F(RowWriterTest, RowsPastTheBoundsAreRefusedAndNotHeld) {
  // With 10 bytes a row, the row bound is met first: row 51 drops the 50 held rows, and the
  // remaining 449 are only counted.
  state_->RowLimits.TransferRows = 50;
  state_->RowLimits.TransferBytes = 1 << 20;
  state_->RowLimits.NodeBytes = 10000;
  // One transfer past its row bound loses its rows at once.
  for (int i = 0; i < 500; ++i) Feed(kWorkerA, Hotfix("001", 100000, "x"), 10);
  EXPECT_EQ(state_->DBRowWriter.Bytes, 0u);
  EXPECT_TRUE(state_->DBRowWriter.Transfers["001"]["sys_hotfixes"][kWorkerA].Rows.empty());
  // Many transfers: the node's bound holds; new ones find no room.
  for (int agent = 100; agent < 2000; ++agent) {
    // Each agent sends one 100-byte row of two. The first hundred fill the 10000 bytes exactly;
    // every later agent is refused before a transfer is made for it.
    Feed(kWorkerA, Hotfix(fmt::format("{}", agent), 2, "x"), 100);
    EXPECT_LE(state_->DBRowWriter.Bytes, 10000u);
  }
  // One hundred transfers that found room, plus the refused one of agent 001, which still has its
  // entry but holds no bytes.
  EXPECT_LE(state_->DBRowWriter.Transfers.size(), 101u);
  for (int i = 0; i < 8; ++i) SweepAfter(15s);  // short transfers use up their budget
  EXPECT_TRUE(state_->DBRowWriter.Transfers.empty());
  EXPECT_EQ(state_->DBRowWriter.Bytes, 0u);
  EXPECT_EQ(LockState(), "Unlocked");
  size_t refused = 0;
  for (const auto& line : log_.Lines()) refused += line.find("Refused") != std::string::npos;
  // The 1800 agents turned away share a single line, written by the next sweep from a counter, so
  // counting lines gives far fewer than refusals.
  EXPECT_GE(refused, 2u);  // the row-bound transfer and the node's refusals
}

TEST_F(RowWriterTest, AssessmentTransfersSetOrEraseTheScanMap) {
  auto check = Hotfix("001", 1, "x");
  check.TableName = "sca_check";
  check.Row = {{"scan_id", 7}, {"id", 3}, {"policy_id", "cis"}};
  for (const char* key :
       {"title", "description", "rationale", "remediation", "file", "process", "directory",
        "registry", "command", "references", "result", "status", "reason", "condition"}) {
    check.Row[key] = "";
  }
  // The map is taken from the first row of a stored transfer, so this single row is enough to set
  // it.
  check.SCATimeStampMap = std::map<std::string, td::TVTSCAScanInfo>{{"cis", {.EndScan = 9}}};
  Feed(kWorkerA, check);
  SweepAfter(15s);
  {
    toolchains::MutexLock lock(&state_->DBAgentSyncMux);
    ASSERT_TRUE(state_->DBAgentCurrentSyncSCAScanInfo.contains("001"));
    EXPECT_EQ(state_->DBAgentCurrentSyncSCAScanInfo["001"]["cis"].EndScan, 9);
  }
  auto policy = check;
  policy.TableName = "sca_policy";
  // One row against a total of two uses up the shortfall budget. A failed transfer of this table
  // erases the agent's whole scan map, including what the sca_check transfer set.
  policy.TotalIncoming = 2;  // one short: fails
  Feed(kWorkerA, policy);
  for (int i = 0; i < 8; ++i) SweepAfter(15s);
  toolchains::MutexLock lock(&state_->DBAgentSyncMux);
  EXPECT_FALSE(state_->DBAgentCurrentSyncSCAScanInfo.contains("001"));
}

TEST_F(RowWriterTest, AWorkerSkipsAgentsItServes) {
  state_->Config.VcCluster = vt_tevra::TVTevraConfigCluster{.NodeType = "worker"};
  // The script's output lists agent 001 as active on this node, which is what makes the intake
  // drop its rows; 002 and 003 are not listed.
  ASSERT_TRUE(testing::AgentToolsForTest::InstallScript(
      root_, "echo '   ID: 001, Name: a1, IP: any, Active'\n"));
  SeedAgent();
  {
    toolchains::MutexLock lock(&state_->DBAgentSyncMux);
    // Set beforehand so the end can show that a worker storing an assessment table leaves the map
    // alone; a master changes it.
    state_->DBAgentCurrentSyncSCAScanInfo["003"]["cis"].EndScan = 5;
  }
  Feed(kWorkerA, Answer("001", 2, 2));
  Feed(kWorkerA, Answer("002", 2, 2));
  auto sca = Hotfix("003", 1, "x");
  sca.TableName = "sca_policy";
  sca.Row = {{"name", "n"},        {"file", "f"},       {"id", "cis"},
             {"description", "d"}, {"references", "r"}, {"hash_file", "h"}};
  Feed(kWorkerA, sca);
  SweepAfter(15s);
  EXPECT_EQ(Hotfixes("001"), R"(ok [{"hotfix":"OLD"}])");
  EXPECT_EQ(Hotfixes("002"), R"(ok [{"hotfix":"KB0"},{"hotfix":"KB1"}])");
  // Agent 002's rows were stored, yet nothing is queued: only a master passes transfers on.
  EXPECT_FALSE(state_->DBBroadcastChan.try_pop().has_value());
  toolchains::MutexLock lock(&state_->DBAgentSyncMux);
  EXPECT_EQ(state_->DBAgentCurrentSyncSCAScanInfo["003"]["cis"].EndScan, 5);
}

// Frames of "agent_row_transfer" read from `end` until it stays quiet.
std::vector<td::TVTRowInfoTransport> ReceivedRows(net::Conn& end) {
  std::string bytes, buf(1 << 16, '\0');
  while (auto n = end.Read(buf, net::Deadline::After(200ms))) bytes.append(buf, 0, *n);
  std::vector<td::TVTRowInfoTransport> rows;
  // A frame is a decimal length, a colon and that many base64 characters. For "12:" at position 0
  // the colon is at 2, the text starts at 3 and the next frame at 15.
  for (size_t at = 0; at < bytes.size();) {
    const size_t colon = bytes.find(':', at);
    const size_t len = std::stoul(bytes.substr(at, colon - at));
    auto json = toolchains::base64::Decode(bytes.substr(colon + 1, len));
    at = colon + 1 + len;
    auto message = td::UnmarshalInteraction(*json);
    EXPECT_EQ(message->interaction.Flag, "agent_row_transfer");
    // Opens the row with the same key the fixture gave the master, so a frame sealed with another
    // key would fail the check below.
    auto row = vt_common::AgentRowInfoParamsGet(*message, kKey, {});
    EXPECT_TRUE(row.has_value());
    if (row) rows.push_back(std::move(*row));
  }
  return rows;
}

TEST_F(RowWriterTest, StoredRowsGoToEveryOtherWorkerWithoutStampOrScanMap) {
  // Three rows then go out in rounds of two and one, while each must still announce the full total
  // of 3.
  state_->RowLimits.ForwardChunkRows = 2;
  auto sender = Register(kWorkerA);
  auto rows = Answer("001", 3, 3);
  // Gives the first row a map, so its absence on arrival shows that the forwarder left it out.
  rows[0].SCATimeStampMap.emplace();
  // With the sender as the sole registered worker the forwarder returns before it builds any
  // frame.
  state_->LaunchAgentDatabaseUpdateThread(rows, kWorkerA);  // the sender is the only worker
  EXPECT_TRUE(ReceivedRows(*sender).empty());

  auto other = Register(kWorkerB);
  state_->LaunchAgentDatabaseUpdateThread(rows, kWorkerA);
  const auto got = ReceivedRows(*other);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].TotalIncoming, 3);
    EXPECT_EQ(got[i].Operation, "insert");
    EXPECT_EQ(got[i].TableTimeStamp, "");
    EXPECT_FALSE(got[i].SCATimeStampMap.has_value());
    EXPECT_EQ(got[i].Row, rows[i].Row);
  }
  EXPECT_TRUE(ReceivedRows(*sender).empty());
}

TEST_F(RowWriterTest, TheThreadFinishesTransfersUnderASteadyStream) {
  // The real clock, since the writer thread must see the quiet period pass by itself.
  state_->Now = [] { return std::chrono::system_clock::now(); };
  state_->Timings.RowQuietPeriod = 300ms;
  state_->Timings.RowSweepPoll = 50ms;
  // A worker that asks agent_control for every row takes rows far slower
  // than they come.
  state_->Config.VcCluster = vt_tevra::TVTevraConfigCluster{.NodeType = "worker"};
  // With no cache life, each row taken runs the agent script, which slows the writer enough for
  // the stream to keep the queue full.
  state_->Timings.ActiveAgentCacheLife = 0ms;
  ASSERT_TRUE(testing::AgentToolsForTest::InstallScript(
      root_, "echo '   ID: 009, Name: a9, IP: any, Active'\n"));
  SeedAgent();
  const std::stop_token none;
  // Queued ahead of the stream, so these three rows are taken first and their transfer falls quiet
  // while rows of agent 002 keep coming.
  for (const auto& row : Answer("001", 3, 3))
    ASSERT_TRUE(state_->DBQueueRow({kWorkerA, row, 1}, none));
  // Another table's rows never stop: the queue is full before the writer
  // starts and stays so.
  const TVTDBQueueTransport stream{kWorkerB, Hotfix("002", int64_t{1} << 40, "s"), 1};
  // Each item counts as one byte. The total of 2^40 is never reached, so agent 002's transfer
  // cannot complete during the test.
  while (state_->DBQueueChan.size() < state_->DBQueueChan.capacity()) {
    ASSERT_TRUE(state_->DBQueueRow(stream, none));
  }
  // Both threads stop and join when they leave scope, the writer first. The producer may then be
  // waiting on a full queue and leaves through its stop token.
  std::jthread producer([&](std::stop_token stop) {
    while (state_->DBQueueRow(stream, stop)) {
    }
  });
  std::jthread writer([this](std::stop_token stop) { state_->DBMasterRowQueueWriteThread(stop); });
  const auto start = std::chrono::steady_clock::now();
  const std::string fresh = R"(ok [{"hotfix":"KB0"},{"hotfix":"KB1"},{"hotfix":"KB2"}])";
  // Polls for up to 3s although 2s is the limit checked below, so a late finish is reported as
  // slow and not as wrong rows.
  while (Hotfixes() != fresh && std::chrono::steady_clock::now() - start < 3s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Hotfixes(), fresh);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Agent 002's transfer is still open, so agent 001's was finished in the middle of the stream
  // and not after it.
  EXPECT_TRUE(Gathering("002"));
}

}  // namespace
}  // namespace vt_cluster_state
