#include "vt_cluster_daemon/vt_cluster_state/db_test_support.hpp"

namespace vt_cluster_state {
namespace {

namespace td = vt_common_typedef;
using nlohmann::json;
using testbed::WdbReplyPlan;

class TableWriterTest : public DatabaseTest {
 protected:
  // Builds a row that the generator accepts; tests spoil a single field of it to get a refusal.
  static td::TVTRowInfoTransport Hotfix(std::string agent, std::string name) {
    td::TVTRowInfoTransport transport;
    transport.TableName = "sys_hotfixes";
    transport.AgentID = std::move(agent);
    transport.Row = {{"scan_id", 1}, {"scan_time", "t"}, {"hotfix", name}, {"checksum", "c"}};
    return transport;
  }
  std::string Count(const std::string& agent) {
    return standin_->AnswerForTest("agent " + agent +
                                   " sql select count(*) as n from sys_hotfixes;");
  }
};

TEST_F(TableWriterTest, TheClearEmptiesTheTableAndRefusesWhatItCannotName) {
  Seed("agent 001 sql INSERT INTO sys_hotfixes (hotfix) VALUES ('a'), ('b');");
  Connect();
  ASSERT_TRUE(state_->DBClearTable("001", "sys_hotfixes"));
  EXPECT_EQ(Count("001"), R"(ok [{"n":0}])");

  // Forgets the accepted clear, so the empty list checked below proves that neither refused call
  // sent a command.
  standin_->ClearCommandsForTest();
  EXPECT_EQ(state_->DBClearTable("1;", "sys_hotfixes").error().message(),
            "TVTClusterState:DBClearTable:error - invalid agent id \"1;\"");
  EXPECT_EQ(state_->DBClearTable("001", "sync_info").error().message(),
            "TVTClusterState:DBClearTable:error - invalid table name \"sync_info\"");
  EXPECT_TRUE(standin_->CommandsForTest().empty());

  // With valid arguments the command is sent, and the database's own err text must come back
  // behind the prefix.
  WdbReplyPlan refused;
  refused.text = "err Cannot execute SQL query: database is locked";
  standin_->SetReplyHookForTest([refused](std::string_view) { return refused; });
  EXPECT_EQ(
      state_->DBClearTable("001", "sys_hotfixes").error().message(),
      "TVTClusterState:DBClearTable:error - err Cannot execute SQL query: database is locked");
}

TEST_F(TableWriterTest, TheFirstFailingCommandEndsTheWrite) {
  Connect();
  WdbReplyPlan refused;
  refused.text = "err Cannot execute SQL query: constraint failed";
  // The refused command must not run either, or row b would be stored and the final count would be
  // 2.
  refused.execute = false;
  standin_->SetReplyHookForTest([refused](std::string_view command) {
    return command.find("\"b\"") != std::string_view::npos ? refused : WdbReplyPlan{};
  });
  auto written = state_->DBWriteData({Hotfix("007", "a"), Hotfix("007", "b"), Hotfix("007", "c")});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(),
            "TVTClusterState:DBWriteData:error - err Cannot execute SQL query: constraint failed");
  // Row a is accepted and b refused, so c is never sent: two commands for three rows.
  EXPECT_EQ(standin_->CommandsForTest().size(), 2u);
  EXPECT_EQ(standin_->CommandsForTest()[0],
            R"(agent 007 syscollector_hotfixes save2 {"attributes":{"scan_id":1,"scan_time":"t",)"
            R"("hotfix":"a","checksum":"c"}})");
  // Row a stays stored, since a failed write rolls nothing back.
  EXPECT_EQ(Count("007"), R"(ok [{"n":1}])");
}

TEST_F(TableWriterTest, RowsThatCannotBeGeneratedSendNothing) {
  Connect();
  auto empty = state_->DBWriteData({});
  EXPECT_EQ(empty.error().message(), "TVTClusterState:DBWriteData:error - No rows provided");

  auto bad = Hotfix("007", "a");
  // A text where the generator wants a number.
  bad.Row["scan_id"] = "1";
  // The good row comes first on purpose: all rows are generated before any is sent, so even this
  // one must not reach the database.
  auto refused = state_->DBWriteData({Hotfix("007", "a"), bad});
  EXPECT_EQ(refused.error().message(),
            "TVTClusterState:DBWriteData:error - Failed to generate sql operations for row "
            "data...");
  // One line only: the call without rows returned before generation and logged nothing.
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "TVTClusterState:DBGenerateOperation:error - Invalid value for "
                              "scan_id in sys_hotfixes row"}));

  // This row passes generation and is stopped later, by the agent id check made before the first
  // command.
  auto wrong_agent = state_->DBWriteData({Hotfix("../7", "a")});
  EXPECT_EQ(wrong_agent.error().message(),
            "TVTClusterState:DBWriteData:error - invalid agent id \"../7\"");
  EXPECT_TRUE(standin_->CommandsForTest().empty());
}

TEST_F(TableWriterTest, AnOverLongReplyWithOkCountsAsWritten) {
  Connect();
  WdbReplyPlan over_long;
  over_long.text = "ok, and more";
  // The reply announces 2 bytes, just the "ok", while its text has 12.
  over_long.announced = 2;
  standin_->SetReplyHookForTest([over_long](std::string_view) { return over_long; });
  EXPECT_TRUE(state_->DBWriteData({Hotfix("007", "a"), Hotfix("007", "b")}));
  // Two rows stored shows that the surplus of the first reply did not spoil the second exchange.
  EXPECT_EQ(Count("007"), R"(ok [{"n":2}])");
}

}  // namespace
}  // namespace vt_cluster_state
