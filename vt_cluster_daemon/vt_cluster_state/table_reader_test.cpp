#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "vt_cluster_daemon/vt_cluster_state/db_test_support.hpp"

namespace vt_cluster_state {
namespace {

using namespace std::chrono_literals;
using testbed::WdbReplyPlan;
namespace td = vt_common_typedef;

// Applies `plan` to commands that contain `marker` and a default plan to the rest, so a test can
// disturb one step of a read, such as the count or the first page.
testbed::WdbReplyHook PlanFor(std::string marker, WdbReplyPlan plan) {
  return [marker, plan](std::string_view command) {
    return command.find(marker) != std::string_view::npos ? plan : WdbReplyPlan{};
  };
}

class TableReaderTest : public DatabaseTest {
 protected:
  // Rows 1..n of fim_entry: path /f/<i>, date <i>.
  void SeedFim(const std::string& agent, int n) {
    Seed(
        fmt::format("agent {} sql INSERT INTO fim_entry (full_path, file, date, size, inode) "
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                    "SELECT '/f/' || i, 'file' || i, i, i * 10, i FROM n;",
                    agent, n));
  }
  // Builds the complete list a read should send: the count first, then one query for each {length,
  // offset} pair. With no pairs the list is the count alone.
  std::vector<std::string> PageCommands(const std::string& agent, const std::string& table,
                                        std::initializer_list<std::pair<int, int>> pages) {
    std::vector<std::string> commands{
        fmt::format("agent {} sql select count(*) from {};", agent, table)};
    for (auto [length, offset] : pages) {
      commands.push_back(fmt::format("agent {} sql select * from {} limit {} offset {};", agent,
                                     table, length, offset));
    }
    return commands;
  }
  // Rows are appended to a wrapper, so a test that reads a second table and counts its rows uses a
  // fresh local one.
  td::TVTRowInfoWrapper wrapper_;
};

// 120 rows make two full pages and a last one of 20, which is requested with its exact length
// instead of 50.
TEST_F(TableReaderTest, FimEntriesAreReadInPagesOfFifty) {
  SeedFim("001", 120);
  Connect();
  standin_->ClearCommandsForTest();
  ASSERT_TRUE(state_->DBVelmorRunQuery("001", "fim_entry", wrapper_));
  EXPECT_EQ(standin_->CommandsForTest(),
            PageCommands("001", "fim_entry", {{50, 0}, {50, 50}, {20, 100}}));
  ASSERT_EQ(wrapper_.Rows.size(), 120u);
  // Checks order across the page borders as well: index 50 must be /f/51, the first row of the
  // second page.
  for (int i = 0; i < 120; ++i) {
    const auto& entry = std::get<td::TVTFimEntry>(wrapper_.Rows[i]);
    ASSERT_EQ(entry.FullPath, "/f/" + std::to_string(i + 1));
    ASSERT_EQ(entry.Size, (i + 1) * 10);
  }
  EXPECT_EQ(wrapper_.AgentID, "001");
  EXPECT_EQ(wrapper_.TableName, "fim_entry");
  EXPECT_EQ(wrapper_.Operation, "insert");
}

// Twelve rows make pages of 5, 5 and 2. The last row has i = 12, hence port 1012 and PID 12.
TEST_F(TableReaderTest, OtherTablesAreReadInPagesOfFive) {
  Seed(
      "agent 002 sql INSERT INTO sys_ports (scan_id, local_port, protocol, PID) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12) "
      "SELECT 1, 1000 + i, 'tcp', i FROM n;");
  Connect();
  standin_->ClearCommandsForTest();
  ASSERT_TRUE(state_->DBVelmorRunQuery("002", "sys_ports", wrapper_));
  EXPECT_EQ(standin_->CommandsForTest(),
            PageCommands("002", "sys_ports", {{5, 0}, {5, 5}, {2, 10}}));
  ASSERT_EQ(wrapper_.Rows.size(), 12u);
  EXPECT_EQ(std::get<td::TVTSysPorts>(wrapper_.Rows[11]).LocalPort, 1012);
  EXPECT_EQ(std::get<td::TVTSysPorts>(wrapper_.Rows[11]).PID, 12);
}

// A count of zero is a success with no rows and no page query.
TEST_F(TableReaderTest, AnEmptyTableSendsOnlyTheCount) {
  Connect();
  standin_->ClearCommandsForTest();
  ASSERT_TRUE(state_->DBVelmorRunQuery("003", "sys_programs", wrapper_));
  EXPECT_EQ(standin_->CommandsForTest(), PageCommands("003", "sys_programs", {}));
  EXPECT_TRUE(wrapper_.Rows.empty());
}

// The column names are in capitals in the reply, and the values must still reach the matching
// fields instead of leaving them at their defaults.
TEST_F(TableReaderTest, VulnMetadataColumnsInCapitalsFillTheRecord) {
  Seed("agent 004 sql INSERT INTO vuln_metadata VALUES (1700000000, 1700000500);");
  Connect();
  ASSERT_TRUE(state_->DBVelmorRunQuery("004", "vuln_metadata", wrapper_));
  ASSERT_EQ(wrapper_.Rows.size(), 1u);
  const auto& meta = std::get<td::TVTVulnMetadata>(wrapper_.Rows[0]);
  EXPECT_EQ(meta.LastPartialScan, 1700000000);
  EXPECT_EQ(meta.LastFullScan, 1700000500);
}

TEST_F(TableReaderTest, APageThatDoesNotParseIsLoggedAndSkipped) {
  SeedFim("001", 120);
  // A fractional date does not fit the record. Row 60 lies in the page at offset 50, so rows 51 to
  // 100 are lost with it and 120 - 50 = 70 remain.
  Seed("agent 001 sql UPDATE fim_entry SET date = 1.5 WHERE full_path = '/f/60';");
  // Both rows share one page, so the text score of b also costs the valid row a.
  Seed("agent 001 sql INSERT INTO vuln_cves (name, cvss2_score) VALUES ('a', 1), ('b', 'high');");
  Connect();
  state_->SetDebugLevel("4");
  ASSERT_TRUE(state_->DBVelmorRunQuery("001", "fim_entry", wrapper_));
  ASSERT_EQ(wrapper_.Rows.size(), 70u);  // the page at offset 50 is missing
  EXPECT_EQ(std::get<td::TVTFimEntry>(wrapper_.Rows[49]).FullPath, "/f/50");
  // The third page follows the first directly, so the position in Rows is not the position in the
  // table.
  EXPECT_EQ(std::get<td::TVTFimEntry>(wrapper_.Rows[50]).FullPath, "/f/101");
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{"TVTClusterState:DBRunVelmorQuery:error - vt_common:"
                                      "DBParseVelmorFimEntries:error - Failed to unmarshal json"}));

  log_.Clear();
  td::TVTRowInfoWrapper cves;
  ASSERT_TRUE(state_->DBVelmorRunQuery("001", "vuln_cves", cves));
  EXPECT_TRUE(cves.Rows.empty());
  const auto lines = log_.Lines();
  // For vuln_cves the raw reply is logged after the error, which makes two lines where fim_entry
  // made one.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "TVTClusterState:DBRunVelmorQuery:error - vt_common:DBParseVelmorVulnCVEs:error - "
            "Failed to unmarshal json");
  EXPECT_TRUE(lines[1].starts_with(R"(ok [{"name":"a",)")) << lines[1];
}

TEST_F(TableReaderTest, FailedPagesEndTheReadWithTheirError) {
  SeedFim("001", 12);
  Connect();
  WdbReplyPlan sql_error;
  sql_error.text = "err Cannot execute SQL query: disk I/O error";
  WdbReplyPlan neither;
  neither.text = "[{}]";
  WdbReplyPlan over_long;
  over_long.text = "ok [{}]";
  // The text is 7 bytes long but 3 are announced; both numbers appear in the expected error.
  over_long.announced = 3;
  WdbReplyPlan closed;
  // The connection is closed partway through the reply, so the read ends with EOF.
  closed.close_after = 10;
  struct Case {
    WdbReplyPlan plan;
    std::string error;
  };
  const Case cases[] = {
      {sql_error,
       "TVTClusterState:DBVelmorRunQuery:error - err Cannot execute SQL query: disk I/O error"},
      {neither, "TVTClusterState:DBVelmorRunQuery:error - [{}]"},
      {over_long,
       "TVTClusterState:DBVelmorRunQuery:error - Result length exceeded returned byte length: 7 | "
       "3\nTVTClusterState:DBVelmorRunQuery:error -  ok [{}]"},
      {closed, "TVTClusterState:DBVelmorRunQuery:error - EOF"},
  };
  for (const auto& c : cases) {
    // The count command has no offset, so it succeeds and the failure falls on the first page.
    standin_->SetReplyHookForTest(PlanFor("offset 0;", c.plan));
    td::TVTRowInfoWrapper wrapper;
    auto read = state_->DBVelmorRunQuery("001", "fim_entry", wrapper);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.error);
  }
  standin_->SetReplyHookForTest({});
  // The last case closed the connection, so this read also needs a working one to be set up again.
  ASSERT_TRUE(state_->DBVelmorRunQuery("001", "fim_entry", wrapper_));
  EXPECT_EQ(wrapper_.Rows.size(), 12u);
}

// The agent id and the table name become part of the command text, so anything outside their plain
// form must be refused before the count is sent. The empty command list at the end covers all four
// calls.
TEST_F(TableReaderTest, RefusedIdentifiersSendNothing) {
  Connect();
  standin_->ClearCommandsForTest();
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "TVTClusterState:DBVelmorRunQuery:error - invalid agent id \"abc\""},
      {"", "TVTClusterState:DBVelmorRunQuery:error - invalid agent id \"\""},
      {"1 sql DROP TABLE fim_entry;",
       "TVTClusterState:DBVelmorRunQuery:error - invalid agent id "
       "\"1 sql DROP TABLE fim_entry;\""},
  };
  for (const auto& [agent, error] : cases) {
    auto read = state_->DBVelmorRunQuery(agent, "fim_entry", wrapper_);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), error);
  }
  auto table = state_->DBVelmorRunQuery("001", "fim_entry; DROP TABLE x", wrapper_);
  ASSERT_FALSE(table.has_value());
  EXPECT_EQ(table.error().message(),
            "TVTClusterState:DBVelmorRunQuery:error - invalid table name \"fim_entry; DROP TABLE "
            "x\"");
  EXPECT_TRUE(standin_->CommandsForTest().empty());
}

// A missing table yields an empty count, which fails as a number. A table that exists but has no
// parser is still read page by page, here 5 and 2 of its 7 rows, and gives success without rows.
TEST_F(TableReaderTest, UnknownTablesHaveNoCountOrNoParser) {
  Connect();
  auto missing = state_->DBVelmorRunQuery("001", "nosuch", wrapper_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "TVTClusterState:DBVelmorRunQuery:error - parsing \"\": invalid syntax");

  Seed("agent 001 sql CREATE TABLE extra (a);");
  Seed("agent 001 sql INSERT INTO extra VALUES (1), (2), (3), (4), (5), (6), (7);");
  standin_->ClearCommandsForTest();
  td::TVTRowInfoWrapper extra;
  ASSERT_TRUE(state_->DBVelmorRunQuery("001", "extra", extra));
  EXPECT_TRUE(extra.Rows.empty());
  EXPECT_EQ(standin_->CommandsForTest(), PageCommands("001", "extra", {{5, 0}, {2, 5}}));
}

TEST_F(TableReaderTest, CountFailuresAreLostConnectionsOrEmptyCounts) {
  Connect();
  WdbReplyPlan closed;
  closed.close_after = 3;
  standin_->SetReplyHookForTest(PlanFor("count(*)", closed));
  {
    // DBTableNumRowsReq leaves locking to its caller, so the test takes the mutex that
    // DBVelmorRunQuery would hold.
    toolchains::MutexLock lock(&state_->DBReadWriteMux);
    auto count = state_->DBTableNumRowsReq("001", "fim_entry");
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error().message(), "DC");
  }
  WdbReplyPlan over_long;
  // The delimiter j is needed because the text itself contains a parenthesis followed by a quote,
  // which would end a plain raw string. The text is 19 bytes long, hence 19:5 in the log.
  over_long.text = R"j(ok [{"count(*)":9}])j";
  over_long.announced = 5;
  standin_->SetReplyHookForTest(PlanFor("count(*)", over_long));
  state_->SetDebugLevel("1");
  {
    toolchains::MutexLock lock(&state_->DBReadWriteMux);
    auto count = state_->DBTableNumRowsReq("001", "fim_entry");
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, "");
  }
  standin_.reset();
  {
    toolchains::MutexLock lock(&state_->DBReadWriteMux);
    auto count = state_->DBTableNumRowsReq("001", "fim_entry");
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error().message(), "DC");
  }
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{
                "TVTClusterState:DBTableNumRowsReq:error - Connection lost to database.",
                "TVTClusterState:DBTableNumRowsReq:info - Fragment buffer is larger than expected: "
                "19:5",
                "TVTClusterState:DBTableNumRowsReq:error - Failed to send agent info query to "
                "database."}));
}

// The count may take 200 ms but its reply comes after 600 ms, so the first read gives up while an
// answer is still on its way. On a reused connection that late count of 7 would be taken as the
// reply to agent 002's command.
TEST_F(TableReaderTest, ASlowCountIsNotTakenForTheNextCommandsReply) {
  SeedFim("001", 7);
  SeedFim("002", 3);
  Connect();
  state_->DBLimits.count.read = 200ms;
  state_->SetDebugLevel("4");
  WdbReplyPlan slow;
  slow.delay = 600ms;
  standin_->SetReplyHookForTest(PlanFor("agent 001 sql select count(*)", slow));
  auto first = state_->DBVelmorRunQuery("001", "fim_entry", wrapper_);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(),
            "TVTClusterState:DBVelmorRunQuery:error - parsing \"\": invalid syntax");
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{"TVTClusterState:DBTableNumRowsReq:info - i/o timeout"}));

  standin_->SetReplyHookForTest({});
  std::this_thread::sleep_for(700ms);  // the late count reply has been written by now
  td::TVTRowInfoWrapper second;
  ASSERT_TRUE(state_->DBVelmorRunQuery("002", "fim_entry", second));
  // Three rows ending in /f/3 are agent 002's own, so the replies have not slipped by one command.
  EXPECT_EQ(second.Rows.size(), 3u);
  EXPECT_EQ(std::get<td::TVTFimEntry>(second.Rows[2]).FullPath, "/f/3");
}

}  // namespace
}  // namespace vt_cluster_state
