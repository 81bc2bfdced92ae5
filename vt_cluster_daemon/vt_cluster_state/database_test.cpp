#include <chrono>

#include "vt_cluster_daemon/vt_cluster_state/db_test_support.hpp"

namespace vt_cluster_state {
namespace {

using namespace std::chrono_literals;
using testbed::WdbReplyPlan;

// Answers commands that contain `marker` by `plan`, others normally.
testbed::WdbReplyHook PlanFor(std::string marker, WdbReplyPlan plan) {
  return [marker, plan](std::string_view command) {
    return command.find(marker) != std::string_view::npos ? plan : WdbReplyPlan{};
  };
}

// Sets only the text; a caller can still change other fields, such as announced, to make the
// length disagree with it.
WdbReplyPlan Text(std::string text) {
  WdbReplyPlan plan;
  plan.text = std::move(text);
  return plan;
}

TEST_F(DatabaseTest, DialFailureNamesTheSocket) {
  // The expected error needs the socket path to be gone: a leftover socket file without a listener
  // would give "connection refused" instead.
  standin_.reset();
  auto conn = state_->InitDatabaseSocket();
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(),
            "TVTClusterState:InitDatabaseSocket:error - Failed dialing Unix socket: dial unix " +
                state_->Paths.WdbSocket() + ": No such file or directory");
}

TEST_F(DatabaseTest, GlobalQueryReturnsTheRowsWithoutTheLeadingOk) {
  Connect();
  ASSERT_TRUE(state_->DBGlobalUpdate(
      R"(INSERT INTO agent ("id", "name", "group") VALUES (1, 'web', 'g1'), (2, 'db', NULL);)"));
  auto rows = state_->DBGlobalQuery(R"(SELECT "id", "group" FROM agent;)");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(*rows, R"([{"id":1,"group":"g1"},{"id":2,"group":null}])");
  EXPECT_EQ(standin_->CommandsForTest().back(), R"(global sql SELECT "id", "group" FROM agent;)");
}

TEST_F(DatabaseTest, RepliesAreJudgedErrorMarkerFirstThenOk) {
  Connect();
  struct Case {
    std::string reply;
    bool ok;
    std::string result;  // query result, or the error text
  };
  // The bare "ok" comes back whole because only a leading "ok " with its space is cut off. "fine,
  // ok" passes since the marker may stand anywhere, while "ok err Cannot execute SQL query" fails
  // although it starts with ok. The empty reply holds no ok, so its error is the prefix alone.
  const Case cases[] = {
      {"ok []", true, "[]"},
      {"ok", true, "ok"},
      {"fine, ok", true, "fine, ok"},
      {"err Cannot execute SQL query: no such table", false,
       "TVTClusterState:DBGlobalQuery:error - err Cannot execute SQL query: no such table"},
      {"ok err Cannot execute SQL query", false,
       "TVTClusterState:DBGlobalQuery:error - ok err Cannot execute SQL query"},
      {"err busy", false, "TVTClusterState:DBGlobalQuery:error - err busy"},
      {"", false, "TVTClusterState:DBGlobalQuery:error - "},
  };
  for (const auto& c : cases) {
    standin_->SetReplyHookForTest(PlanFor("global sql", Text(c.reply)));
    auto query = state_->DBGlobalQuery("select 1;");
    ASSERT_EQ(query.has_value(), c.ok) << c.reply;
    EXPECT_EQ(c.ok ? *query : query.error().message(), c.result) << c.reply;
    auto update = state_->DBGlobalUpdate("select 1;");
    ASSERT_EQ(update.has_value(), c.ok) << c.reply;
    if (!c.ok) {
      // Only failures have a text to compare, since an update discards the reply on success.
      EXPECT_EQ(update.error().message(), "TVTClusterState:DBGlobalUpdate:error - " + c.reply);
    }
  }
}

TEST_F(DatabaseTest, OverLongRepliesPassWithOkAndFailWithoutThenTheConnectionIsRenewed) {
  Connect();
  WdbReplyPlan with_ok = Text("ok [1,2,3]");
  // Ten bytes of text go out under an announced length of 3. The call succeeds because of the ok,
  // yet the caller receives an empty string and not the rows.
  with_ok.announced = 3;
  standin_->SetReplyHookForTest(PlanFor("select 1", with_ok));
  auto query = state_->DBGlobalQuery("select 1;");
  ASSERT_TRUE(query.has_value()) << query.error().message();
  EXPECT_EQ(*query, "");

  WdbReplyPlan without_ok = Text("err nothing here");
  // The error below names both sizes: the 16 bytes of text and the announced 2.
  without_ok.announced = 2;
  standin_->SetReplyHookForTest(PlanFor("select 2", without_ok));
  auto failed = state_->DBGlobalUpdate("select 2;");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "TVTClusterState:DBGlobalUpdate:error - Result length exceeded returned byte length: "
            "16 | 2\nTVTClusterState:DBGlobalUpdate:error -  err nothing here");

  standin_->SetReplyHookForTest({});
  EXPECT_EQ(*state_->DBGlobalQuery("select 3 as v;"), R"([{"v":3}])");
  EXPECT_EQ(standin_->ConnectionsForTest(), 3u);  // one per over-long reply, and the first
}

TEST_F(DatabaseTest, RepliesSplitOverManyReadsAreGathered) {
  Connect();
  WdbReplyPlan bytewise;  // the length itself arrives one byte at a time
  // The reply is 22 bytes long: 4 of length, "ok " and 15 of JSON. Forty pieces are therefore more
  // than enough to split it into single bytes.
  bytewise.pieces = 40;
  bytewise.pause = 2ms;
  standin_->SetReplyHookForTest(PlanFor("'small'", bytewise));
  EXPECT_EQ(*state_->DBGlobalQuery("select 'small' as s;"), R"([{"s":"small"}])");

  WdbReplyPlan chunks;
  chunks.pieces = 6;
  chunks.pause = 10ms;
  standin_->SetReplyHookForTest(PlanFor("RECURSIVE", chunks));
  // Yields about 349,000 bytes of JSON, so each of the six pieces is still some 58,000 bytes.
  auto big = state_->DBGlobalQuery(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000) "
      "SELECT i FROM n;");
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_TRUE(big->starts_with(R"([{"i":1},{"i":2},)"));
  EXPECT_TRUE(big->ends_with(R"({"i":30000}])"));
  // DBExchange drops the connection after a failed or over-long exchange, so a count of one shows
  // that slow, split replies were taken as neither.
  EXPECT_EQ(standin_->ConnectionsForTest(), 1u);
}

TEST_F(DatabaseTest, ALateReplyIsDroppedAndTheNextCommandGetsItsOwn) {
  Connect();
  // The caller gives up after 300 ms while its task goes on waiting for the reply due at 1200 ms.
  // The error still says 30 seconds because that text is fixed.
  state_->DBLimits.global_wait = 300ms;
  WdbReplyPlan late;
  late.delay = 1200ms;
  standin_->SetReplyHookForTest(PlanFor("'late'", late));
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = state_->DBGlobalQuery("select 'late' as v;");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message(),
            "TVTClusterState:DBGlobalQuery:error - Database operation timed out after 30 seconds");

  state_->DBLimits.global_wait = 10s;
  // Without this wait DBAbandonedGlobalCalls could still be above zero, and the next query would
  // be refused instead of run.
  WaitUntilNoAbandonedExchange();
  auto next = state_->DBGlobalQuery("select 'next' as v;");
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(*next, R"([{"v":"next"}])");

  state_->DBLimits.global_wait = 300ms;
  standin_->SetReplyHookForTest(PlanFor("SET", late));
  auto update = state_->DBGlobalUpdate("UPDATE agent SET name = 'x';");
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(update.error().message(),
            "TVTClusterState:DBGlobalUpdate:error - Database operation timed out after 30 seconds");
}

// A daemon that accepts commands and never answers: every global operation
// used to leave one more task behind, each holding a thread and queueing
// for the connection. One abandoned exchange at a time is allowed; while it
// runs, global operations fail at once, and none of them reaches the daemon.
class SilentDatabaseTest : public DatabaseTest {
 protected:
  // The daemon takes commands holding 'hang' and never answers them; callers
  // wait `wait`, the exchange itself gives up after `read`.
  void Silence(std::chrono::milliseconds wait, std::chrono::milliseconds read) {
    Connect();
    state_->DBLimits.global_wait = wait;
    state_->DBLimits.global = {2s, read};
    WdbReplyPlan silent;
    // Far longer than any read limit used here, so the exchange ends by its own time limit and
    // never by a reply.
    silent.delay = 60s;
    standin_->SetReplyHookForTest(PlanFor("'hang'", silent));
    // Later counts then cover only the statements the test itself sends.
    standin_->ClearCommandsForTest();
  }
};

TEST_F(SilentDatabaseTest, WhileAnAbandonedExchangeRunsGlobalOperationsFailAtOnce) {
  // The caller leaves at 200 ms and the exchange ends at about 1500 ms, which leaves some 1.3 s in
  // which the refusals below must happen.
  Silence(200ms, 1500ms);
  auto first = state_->DBGlobalQuery("select 'hang';");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(),
            "TVTClusterState:DBGlobalQuery:error - Database operation timed out after 30 seconds");

  const std::string refused =
      ":error - An earlier database operation that timed out still runs; not started.";
  log_.Clear();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    auto query = state_->DBGlobalQuery("select 'hang';");
    ASSERT_FALSE(query.has_value());
    EXPECT_EQ(query.error().message(), "TVTClusterState:DBGlobalQuery" + refused);
    auto update = state_->DBGlobalUpdate("UPDATE agent SET name = 'hang';");
    ASSERT_FALSE(update.has_value());
    EXPECT_EQ(update.error().message(), "TVTClusterState:DBGlobalUpdate" + refused);
  }
  // Ten calls in less than one 200 ms global_wait: none of them can have waited for a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(log_.Lines().size(), 10u) << "each refusal is logged";
  EXPECT_EQ(standin_->CommandsForTest().size(), 1u);

  // Once the abandoned exchange has given up, operations run again.
  WaitUntilNoAbandonedExchange();
  standin_->SetReplyHookForTest({});
  state_->DBLimits.global_wait = 10s;
  auto after = state_->DBGlobalQuery("select 'after' as v;");
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(*after, R"([{"v":"after"}])");
}

// Two callers give up at the same time: only the exchange that started
// reaches the daemon; the other, still waiting for the connection, is
// dropped without being sent.
TEST_F(SilentDatabaseTest, AnOperationGivenUpBeforeItsExchangeBeganIsNeverSent) {
  // Either call may get DBReadWriteMux first. The other caller gives up at 300 ms, but its task
  // gets the lock only when the first exchange ends at about 1 s; Wanted() is false by then and
  // nothing is sent.
  Silence(300ms, 1s);
  std::jthread other([&] { (void)state_->DBGlobalUpdate("UPDATE agent SET name = 'hang';"); });
  auto query = state_->DBGlobalQuery("select 'hang';");
  // Assigning an empty jthread joins the running one, so the update has returned before state_ is
  // destroyed.
  other = {};
  EXPECT_FALSE(query.has_value());
  state_.reset();  // waits for every task of the state to end
  EXPECT_EQ(standin_->CommandsForTest().size(), 1u);
}

TEST_F(DatabaseTest, BrokenRepliesFailFastAndTheNextExchangeStartsClean) {
  Connect();
  WdbReplyPlan closed;
  closed.close_after = 7;  // the length and three bytes of text
  WdbReplyPlan huge = Text("ok");
  // Announces 4294967295 bytes, far above the limit of 67108864, though only two follow; the
  // length alone must cause the failure.
  huge.announced = 0xFFFFFFFFu;
  struct Case {
    WdbReplyPlan plan;
    std::string error;
  };
  const Case cases[] = {
      {closed, "TVTClusterState:DBGlobalQuery:error - EOF"},
      {huge,
       "TVTClusterState:DBGlobalQuery:error - reply of 4294967295 bytes exceeds the limit of "
       "67108864 bytes"},
  };
  for (const auto& c : cases) {
    standin_->SetReplyHookForTest(PlanFor("'broken'", c.plan));
    const auto start = std::chrono::steady_clock::now();
    auto broken = state_->DBGlobalQuery("select 'broken';");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().message(), c.error);
    // The hook is still installed, but this statement lacks the marker. The failed exchange
    // dropped its connection, so the query dials a new one and cannot read leftovers of the broken
    // reply.
    EXPECT_EQ(*state_->DBGlobalQuery("select 'fine' as v;"), R"([{"v":"fine"}])");
  }
}

TEST_F(DatabaseTest, ARestartedDaemonIsDialledAgain) {
  Connect();
  EXPECT_TRUE(state_->DBGlobalQuery("select 1;").has_value());
  standin_.reset();
  auto down = state_->DBGlobalQuery("select 1;");
  ASSERT_FALSE(down.has_value());
  // Only the prefix is compared, because the rest depends on whether the old connection or a new
  // dial fails.
  EXPECT_TRUE(down.error().message().starts_with("TVTClusterState:DBGlobalQuery:error - "))
      << down.error().message();
  StartStandIn();
  // The failure above left DBConn empty in either case, so this query dials the restarted daemon
  // without any explicit reconnect.
  auto again = state_->DBGlobalQuery("select 2 as v;");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, R"([{"v":2}])");
}

}  // namespace
}  // namespace vt_cluster_state
