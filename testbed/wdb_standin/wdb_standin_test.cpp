#include "testbed/wdb_standin/wdb_standin.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "toolchains/net_tools/unix_socket.hpp"

namespace testbed {
namespace {

using toolchains::net::Deadline;
using toolchains::net::UnixConn;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/wdb_standin_XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One exchange as the cluster node frames it.
std::string Exchange(UnixConn& conn, std::string_view command) {
  std::string frame(4, '\0');
  const auto n = static_cast<uint32_t>(command.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(n >> (8 * i));
  frame.append(command);
  // One deadline spans the write, the header and the body, so the whole exchange gets ten seconds,
  // not each step. The bracketed texts cannot be mistaken for a reply and tell the caller which
  // side of the exchange failed.
  const auto deadline = Deadline::After(std::chrono::seconds(10));
  if (!conn.WriteAll(frame, deadline)) return "<write failed>";
  char header[4];
  if (!conn.ReadFull(header, deadline)) return "<closed>";
  uint32_t length = 0;
  // Goes from the highest byte down, shifting as it goes: the header 05 00 00 00 gives 5.
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(header[i]);
  std::string reply(length, '\0');
  if (!conn.ReadFull(reply, deadline)) return "<closed>";
  return reply;
}

class WdbStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The db directory does not exist yet; WdbStore::Open makes it.
    auto started = WdbStandIn::Start(Socket(), dir_.path() + "/db", limits_);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    standin_ = std::move(*started);
  }
  std::string Socket() const { return dir_.path() + "/wdb"; }
  std::unique_ptr<UnixConn> Dial() {
    auto conn = UnixConn::Dial(Socket());
    EXPECT_TRUE(conn.has_value());
    return conn ? std::move(*conn) : nullptr;
  }
  std::string Ask(std::string_view command) { return standin_->AnswerForTest(command); }

  // Members are destroyed in reverse order, so standin_ must stay below dir_: its threads are
  // joined and its databases closed before the directory is removed.
  TempDir dir_;
  // Low enough for BoundsRequestsRepliesAndClients to pass each one cheaply: a 5000-byte request,
  // a reply above 1 MiB and a fourth client.
  WdbStandIn::Limits limits_{.max_request = 4096, .max_reply = 1 << 20, .max_clients = 3};
  std::unique_ptr<WdbStandIn> standin_;
};

TEST_F(WdbStandInTest, AnswersQueriesWithJsonRowsAndChangesWithAnEmptyArray) {
  EXPECT_EQ(Ask(R"(agent 001 sql INSERT INTO sys_hotfixes (scan_id, scan_time, hotfix) )"
                R"(VALUES (5, 't', 'KB"1');)"),
            "ok []");
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. The select below
  // expects 2^53, so the value is taken to pass through a double between insert and reply.
  EXPECT_EQ(Ask("agent 001 sql INSERT INTO sys_hwinfo (scan_id, cpu_mhz, ram_total) "
                "VALUES (1, 2400.5, 9007199254740993);"),
            "ok []");
  // The quote inside the value must come back escaped, and checksum, which the insert left out, as
  // null rather than missing.
  EXPECT_EQ(Ask("agent 001 sql select * from sys_hotfixes;"),
            R"(ok [{"scan_id":5,"scan_time":"t","hotfix":"KB\"1","checksum":null}])");
  EXPECT_EQ(Ask("agent 001 sql select scan_id, cpu_mhz, ram_total from sys_hwinfo;"),
            R"(ok [{"scan_id":1,"cpu_mhz":2400.5,"ram_total":9007199254740992}])");
  EXPECT_EQ(Ask("agent 001 sql select count(*) from sys_hotfixes;"), R"j(ok [{"count(*)":1}])j");
  // A change and a query without rows give the same reply, so the select after it is what shows
  // that the row is gone.
  EXPECT_EQ(Ask("agent 001 sql DELETE from sys_hotfixes;"), "ok []");
  EXPECT_EQ(Ask("agent 001 sql select * from sys_hotfixes;"), "ok []");
}

TEST_F(WdbStandInTest, EveryRowTableExistsAndVulnMetadataColumnsAreCapitals) {
  for (const char* table : {"fim_entry",    "sync_info",       "scan_info",
                            "metadata",     "pm_event",        "ciscat_results",
                            "sys_hwinfo",   "sys_osinfo",      "sys_ports",
                            "sys_netiface", "sys_netaddr",     "sys_netproto",
                            "sys_programs", "sys_processes",   "sys_hotfixes",
                            "vuln_cves",    "vuln_metadata",   "sca_scan_info",
                            "sca_check",    "sca_check_rules", "sca_check_compliance",
                            "sca_policy"}) {
    // A missing table would answer with an error, so a count of 0 shows both that it exists and
    // that a new agent starts empty.
    EXPECT_EQ(Ask(std::string("agent 002 sql select count(*) from ") + table + ";"),
              R"j(ok [{"count(*)":0}])j")
        << table;
  }
  // "2" and "002" name the same agent. The insert lists no columns, so it also needs the table to
  // have exactly two.
  EXPECT_EQ(Ask("agent 2 sql INSERT INTO vuln_metadata VALUES (1, 2);"), "ok []");
  EXPECT_EQ(Ask("agent 2 sql select * from vuln_metadata;"),
            R"(ok [{"LAST_PARTIAL_SCAN":1,"LAST_FULL_SCAN":2}])");
}

TEST_F(WdbStandInTest, AgentIdsNameOneFilePerAgentAndAreCheckedFirst) {
  // Written as 5 and read as 005: both parse to the number 5, whose file name is padded to three
  // digits.
  EXPECT_EQ(Ask("agent 5 sql INSERT INTO metadata VALUES ('k', 'v');"), "ok []");
  EXPECT_EQ(Ask("agent 005 sql select * from metadata;"), R"(ok [{"key":"k","value":"v"}])");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/db/005.db"));
  // The cases fail on different rules: characters that are not digits, an empty ID, 1000000 as the
  // first number above kMaxAgentNumber, and ten digits, one more than the length check lets
  // through.
  for (const char* command : {"agent ../x sql select 1;", "agent abc sql select 1;",
                              "agent  sql select 1;", "agent -1 sql select 1;",
                              "agent 1000000 sql select 1;", "agent 1234567890 sql select 1;"}) {
    EXPECT_EQ(Ask(command), "err Invalid agent ID") << command;
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() + "/db")) {
    // Compared by prefix because SQLite in WAL mode keeps -wal and -shm files beside the database.
    // Any other name would mean that a refused ID had still created a file.
    const std::string name = entry.path().filename();
    EXPECT_TRUE(name.starts_with("005.db") || name.starts_with("global.db")) << name;
  }
}

TEST_F(WdbStandInTest, FailuresCarryTheSqlMarkerOrAPlainErrorWithoutOk) {
  EXPECT_TRUE(Ask("agent 001 sql select * from nosuch;")
                  .starts_with("err Cannot execute SQL query: no such table: nosuch"));
  // Refused before the first statement is stepped, so neither of the two runs.
  EXPECT_TRUE(Ask("agent 001 sql select 1; select 2;")
                  .starts_with("err Cannot execute SQL query: only one statement"));
  // Failures outside plain SQL: unknown words, broken JSON, JSON of the wrong shape ([1] is valid
  // but no object) and too few fields. They must not carry the SQL marker's place in a success
  // reply.
  const char* plain[] = {"hello",
                         "agent 001 frobnicate",
                         "agent 001 sca insert {oops",
                         "agent 001 syscollector_ports save2 {\"no\":1}",
                         "global get-agent-info x",
                         "global update-agent-data [1]",
                         "agent 001 sca insert_rules token-only"};
  for (const char* command : plain) {
    const std::string reply = Ask(command);
    EXPECT_TRUE(reply.starts_with("err ")) << command << " -> " << reply;
    // Searched for anywhere, not just at the start, so a client that looks for "ok" within the
    // reply cannot take a failure for success.
    EXPECT_EQ(reply.find("ok"), std::string::npos) << command << " -> " << reply;
  }
}

TEST_F(WdbStandInTest, SaveAndInsertCommandsFillTheirTables) {
  EXPECT_EQ(Ask(R"(agent 003 syscollector_ports save2 {"attributes":{"scan_id":1,"PID":42,)"
                R"("protocol":"tcp","local_port":22}})"),
            "ok");
  // process was absent from the attributes and must be stored as NULL, not refused.
  EXPECT_EQ(Ask("agent 003 sql select PID, protocol, local_port, process from sys_ports;"),
            R"(ok [{"PID":42,"protocol":"tcp","local_port":22,"process":null}])");
  EXPECT_EQ(Ask(R"(agent 003 vuln_cves insert {"name":"pkg","cve":"CVE-1","cvss2_score":7.5,)"
                R"("check_pkg_existence":false})"),
            "ok");
  EXPECT_EQ(Ask("agent 003 sql select name, cve, cvss2_score from vuln_cves;"),
            R"(ok [{"name":"pkg","cve":"CVE-1","cvss2_score":7.5}])");
  // Two IDs meet here: the outer 7 lands in scan_id and the check's own 3 in id, while policy_id
  // comes from the outer object.
  EXPECT_EQ(Ask(R"(agent 003 sca insert {"id":7,"policy_id":"p","check":{"id":3,"title":"t"}})"),
            "ok");
  EXPECT_EQ(Ask("agent 003 sql select scan_id, id, policy_id, title from sca_check;"),
            R"(ok [{"scan_id":7,"id":3,"policy_id":"p","title":"t"}])");
  // Just the first two bars separate fields; the rule is the rest of the text and keeps its own
  // bar, "r:a | b".
  EXPECT_EQ(Ask("agent 003 sca insert_rules 3 | file | f:/etc/x -> r:a | b"), "ok");
  EXPECT_EQ(Ask("agent 003 sql select * from sca_check_rules;"),
            R"(ok [{"id_check":3,"type":"file","rule":"f:/etc/x -> r:a | b"}])");
  EXPECT_EQ(Ask("agent 003 sca insert_compliance 3 | cis | 1.1"), "ok");
  EXPECT_EQ(Ask("agent 003 sql select * from sca_check_compliance;"),
            R"(ok [{"id_check":3,"key":"cis","value":"1.1"}])");
  // Split from both ends: name, file and id from the left, refs and hash from the right. What
  // remains between them, "a | b", is the description, bar included.
  EXPECT_EQ(Ask("agent 003 sca insert_policy n | f | id1 | a | b | refs | h"), "ok");
  EXPECT_EQ(Ask("agent 003 sql select * from sca_policy;"),
            R"(ok [{"name":"n","file":"f","id":"id1","description":"a | b",)"
            R"("references":"refs","hash_file":"h"}])");
}

TEST_F(WdbStandInTest, GlobalAgentRecordsAreStoredAndReadBack) {
  EXPECT_EQ(Ask(R"(global update-agent-data {"id":5,"name":"web","group":"g1","date_add":10})"),
            "ok");
  auto reply = Ask("global get-agent-info 005");
  // Asserted, not expected, because the parse below would throw on an error text. substr(3) then
  // drops "ok ".
  ASSERT_TRUE(reply.starts_with("ok [")) << reply;
  auto rows = nlohmann::json::parse(reply.substr(3));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["name"], "web");
  EXPECT_EQ(rows[0]["date_add"], 10);
  EXPECT_TRUE(rows[0].contains("internal_key"));
  // The row holds every column of the table, also those the update did not give.
  EXPECT_EQ(rows[0].size(), 25u);
  // An unknown agent is an empty result, not an error.
  EXPECT_EQ(Ask("global get-agent-info 6"), "ok []");
  EXPECT_EQ(Ask(R"(global sql UPDATE agent SET "group" = NULL WHERE "id" = 5;)"), "ok []");
  EXPECT_EQ(Ask(R"(global sql SELECT "id", "group" FROM agent;)"), R"(ok [{"id":5,"group":null}])");
}

TEST_F(WdbStandInTest, ServesFramesOnEachConnectionInTurn) {
  auto a = Dial();
  auto b = Dial();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Exchange(*a, "agent 001 sql select 1 as one;"), R"(ok [{"one":1}])");
  EXPECT_EQ(Exchange(*b, "agent 001 sql select 'x' as s;"), R"(ok [{"s":"x"}])");
  EXPECT_EQ(Exchange(*a, "global sql select 2.5 as r;"), R"(ok [{"r":2.5}])");
  // The order is certain although each connection has its own thread: Exchange waits for the
  // reply, and a command is recorded before it is answered.
  EXPECT_EQ(standin_->CommandsForTest(), (std::vector<std::string>{"agent 001 sql select 1 as one;",
                                                                   "agent 001 sql select 'x' as s;",
                                                                   "global sql select 2.5 as r;"}));
}

TEST_F(WdbStandInTest, BoundsRequestsRepliesAndClients) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  EXPECT_EQ(Exchange(*conn, std::string(5000, 'x')), "err Query too long");
  char byte;
  // After the refusal the stream must end; a value here would mean that the connection was still
  // being served.
  EXPECT_FALSE(conn->Read({&byte, 1}, Deadline::After(std::chrono::seconds(5))).has_value());

  // The rows from 100000 to 200000 alone pass the limit: each takes 13 bytes with its comma, about
  // 1.3 million in total against 1048576.
  EXPECT_TRUE(Ask("agent 001 sql WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                  "WHERE i < 200000) SELECT i FROM n;")
                  .starts_with("err Cannot execute SQL query: result too large"));

  // The refused connection above no longer holds a slot, as it was marked done before its end of
  // stream showed. The exchange on each new one proves that it was accepted, so all three slots
  // are taken before the extra client dials.
  std::vector<std::unique_ptr<UnixConn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(Dial());
    EXPECT_EQ(Exchange(*held.back(), "global sql select 1 as one;"), R"(ok [{"one":1}])");
  }
  auto extra = Dial();
  ASSERT_TRUE(extra);
  // The stand-in closes a client over the limit; depending on timing the client sees that
  // on its write (the socket is already shut) or on its read.
  const std::string refused = Exchange(*extra, "global sql select 1 as one;");
  EXPECT_TRUE(refused == "<closed>" || refused == "<write failed>") << refused;
  held.pop_back();
  // A freed slot is taken by the next client once the stand-in saw the close.
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto next = Dial();
    // The return is the passing end of the test. The failure below is reached after 50 refused
    // attempts, with about a second of sleep between them in total.
    if (Exchange(*next, "global sql select 1 as one;") == R"(ok [{"one":1}])") return;
    usleep(20000);
  }
  ADD_FAILURE() << "no slot after a client left";
}

}  // namespace
}  // namespace testbed
