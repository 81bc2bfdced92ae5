/*
 * Runs rows through DBGenerateOperations and compares the resulting prefix and items with literal
 * text, so a change of column order, quoting, number format or error wording shows up here. Each
 * test builds rows with the fixture's helpers and reads the list that the table's form fills. The
 * cases cover the SQL statements and their size limit, the JSON inserts, the pipe texts and the
 * refused inputs.
 */
#include <gtest/gtest.h>

#include <limits>

#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {
namespace {

namespace td = vt_common_typedef;
using nlohmann::json;

// GoogleTest makes a new fixture for each test, so op_ starts empty every time. Generators append
// to their list, so a second call on the same operation would add to the first call's items.
class InsertGenerationTest : public ::testing::Test {
 protected:
  // Generation reads only the first row's table name and each row's JSON; the agent and operation
  // values are just filler.
  td::TVTRowInfoTransport Row(std::string table, json row) {
    td::TVTRowInfoTransport transport;
    transport.TableName = std::move(table);
    transport.AgentID = "001";
    transport.Operation = "insert";
    transport.Row = std::move(row);
    return transport;
  }
  // Encoding a default record yields every key the form requires, with empty texts and zeros, so a
  // test sets only the values it is about.
  static json FimRow(std::string path) {
    json row = json::parse(*td::EncodeJson(td::TVTFimEntry{}));
    row["full_path"] = std::move(path);
    return row;
  }
  toolchains::Status Generate(const std::vector<td::TVTRowInfoTransport>& rows) {
    return state_.DBGenerateOperations(rows, op_);
  }

  // The log callback drops its lines and the root path does not exist, as generation touches no
  // files.
  TVTClusterState state_{[](int, std::string_view) {}, vt_constants::TevraPaths{"/nonexistent"}};
  td::TVTDBOperation op_;
};

TEST_F(InsertGenerationTest, TwoFimRowsMakeOneStatementWithQuotedValues) {
  json first = FimRow("/etc/\"quoted\"");
  first["date"] = 1700000000;
  first["size"] = 2.5;                // rounded half to even
  // This is 2^53 + 1, which a double cannot hold; passing through one would print
  // 9007199254740992.
  first["inode"] = 9007199254740993;  // a JSON integer is written exactly
  json second = FimRow("/bin/sh");
  // A tie that goes up to 4, while the 2.5 above goes down to 2: together they show rounding to
  // even, not always up or always down.
  second["changes"] = 3.5;
  ASSERT_TRUE(Generate({Row("fim_entry", first), Row("fim_entry", second)}));
  EXPECT_EQ(op_.OperationPrefix, "sql");
  ASSERT_EQ(op_.Queries.size(), 1u);
  // In the first value the inner quotes are doubled and the third quote at its end closes the
  // value. Numbers are quoted as well.
  EXPECT_EQ(op_.Queries[0],
            "INSERT OR REPLACE INTO fim_entry (full_path, file, type, date, changes, arch, "
            "value_name, value_type, size, perm, uid, gid, md5, sha1, uname, gname, mtime, inode, "
            "sha256, attributes, symbolic_path, checksum) VALUES "
            R"(("/etc/""quoted""", "", "", "1700000000", "0", "", "", "", "2", "", "", "", "", )"
            R"("", "", "", "0", "9007199254740993", "", "", "", ""), )"
            R"(("/bin/sh", "", "", "0", "4", "", "", "", "0", "", "", "", "", "", "", "", "0", )"
            R"("0", "", "", "", ""))");
}

TEST_F(InsertGenerationTest, StatementsCloseRightAfterTheTupleThatCrossesTheLimit) {
  std::vector<td::TVTRowInfoTransport> rows;
  for (int i = 0; i < 200; ++i) {
    // The paths run from 700 to 899 bytes, 159900 in total, which is enough for more than two
    // statements. The differing lengths keep the closing point from falling at a fixed row count.
    rows.push_back(Row("fim_entry", FimRow(std::string(700 + i, 'a' + i % 26))));
  }
  ASSERT_TRUE(Generate(rows));
  ASSERT_GT(op_.Queries.size(), 2u);
  size_t tuples_seen = 0;
  for (size_t s = 0; s < op_.Queries.size(); ++s) {
    const std::string& statement = op_.Queries[s];
    // Eight is the length of " VALUES ", so the text starts at the first tuple's opening
    // parenthesis.
    const std::string values = statement.substr(statement.find(" VALUES ") + 8);
    // Tuples are "(...)" joined by ", "; none of these values holds "), (".
    std::vector<size_t> sizes;
    for (size_t at = 0; at < values.size();) {
      // The match begins at the closing parenthesis, so one is added to count it in the tuple; the
      // next tuple then starts two bytes on, past the comma and space. The last tuple has no match
      // and runs to the end.
      size_t end = values.find("), (", at);
      end = end == std::string::npos ? values.size() : end + 1;
      sizes.push_back(end - at);
      at = end + 2;
    }
    size_t total = 0;
    for (size_t size : sizes) total += size;
    // The last statement is left out because it holds the remaining rows and may be of any size up
    // to the limit.
    if (s + 1 < op_.Queries.size()) {
      // The two checks fix the closing point from both sides: the total is over the limit, yet
      // without its last tuple it is not.
      EXPECT_GT(total, 60000u) << "statement " << s;
      EXPECT_LE(total - sizes.back(), 60000u) << "statement " << s;
    }
    tuples_seen += sizes.size();
  }
  // Shows that no row is lost or written twice where one statement ends and the next begins.
  EXPECT_EQ(tuples_seen, 200u);
}

// The columns follow the record, partial scan first, although the row names the full scan first.
// The row's keys stay in lower case.
TEST_F(InsertGenerationTest, VulnMetadataIsWrittenToItsCapitalColumns) {
  ASSERT_TRUE(Generate({Row("vuln_metadata", {{"last_full_scan", 9}, {"last_partial_scan", 8}})}));
  EXPECT_EQ(op_.Queries,
            (std::vector<std::string>{"INSERT OR REPLACE INTO vuln_metadata (LAST_PARTIAL_SCAN, "
                                      "LAST_FULL_SCAN) VALUES (\"8\", \"9\")"}));
}

// The keys are given out of order with one unknown key: the output has the record's order, drops
// "extra" and writes 4.0 as 4.
TEST_F(InsertGenerationTest, InventoryRowsBecomeAttributeObjectsInRecordOrder) {
  ASSERT_TRUE(Generate({Row("sys_hotfixes", {{"checksum", "c"},
                                             {"hotfix", "KB5"},
                                             {"scan_time", "2024"},
                                             {"scan_id", 4.0},
                                             {"extra", 1}})}));
  EXPECT_EQ(op_.OperationPrefix, "syscollector_hotfixes save2");
  EXPECT_EQ(
      op_.SYSOSInfoHotfixes,
      (std::vector<std::string>{
          R"({"attributes":{"scan_id":4,"scan_time":"2024","hotfix":"KB5","checksum":"c"}})"}));
  // Items go only to the list of the table's own form, so the SQL list stays empty.
  EXPECT_TRUE(op_.Queries.empty());
}

// The different numbers 7 and 3 show that the outer id comes from scan_id and the inner one from
// the check's own id. The title shows JSON escaping with a backslash, unlike the doubled quotes in
// SQL.
TEST_F(InsertGenerationTest, CheckInsertsNestTheCheckUnderTheScan) {
  json row = json::parse(*td::EncodeJson(td::TVTSCACheck{}));
  row["scan_id"] = 7;
  row["id"] = 3;
  row["policy_id"] = "cis";
  row["title"] = "Ensure \"x\"";
  ASSERT_TRUE(Generate({Row("sca_check", row)}));
  EXPECT_EQ(op_.OperationPrefix, "sca insert");
  ASSERT_EQ(op_.SCACheckInsertions.size(), 1u);
  EXPECT_EQ(op_.SCACheckInsertions[0],
            R"({"id":7,"policy_id":"cis","check":{"id":3,"title":"Ensure \"x\"","description":"",)"
            R"("rationale":"","remediation":"","file":"","process":"","directory":"",)"
            R"("registry":"","command":"","references":"","result":"","status":"","reason":"",)"
            R"("condition":""}})");
}

TEST_F(InsertGenerationTest, CveInsertsEndWithThePackageCheckFlag) {
  json row = json::parse(*td::EncodeJson(td::TVTVulnCVES{}));
  row["cve"] = "CVE-2024-1";
  // JSON items keep the decimals that the SQL form would round away.
  row["cvss3_score"] = 9.8;
  ASSERT_TRUE(Generate({Row("vuln_cves", row)}));
  EXPECT_EQ(op_.OperationPrefix, "vuln_cves insert");
  ASSERT_EQ(op_.VulnCVEInsertions.size(), 1u);
  const std::string& item = op_.VulnCVEInsertions[0];
  // Checking the start, a middle piece and the end leaves the other fields of the record out of
  // the comparison.
  EXPECT_TRUE(item.starts_with(R"({"name":"","version":"","architecture":"","cve":"CVE-2024-1",)"));
  EXPECT_NE(item.find(R"("cvss2_score":0,"cvss3_score":9.8,)"), std::string::npos);
  EXPECT_TRUE(item.ends_with(R"("updated":"","check_pkg_existence":false})")) << item;
}

// The id given as 12.0 is written as 12, and each row makes one item.
TEST_F(InsertGenerationTest, AssessmentDetailsBecomePipeTexts) {
  ASSERT_TRUE(
      Generate({Row("sca_check_rules", {{"id_check", 12.0}, {"type", "file"}, {"rule", "f:/x"}}),
                Row("sca_check_rules", {{"id_check", 13}, {"type", "c"}, {"rule", "r"}})}));
  EXPECT_EQ(op_.OperationPrefix, "sca insert_rules");
  EXPECT_EQ(op_.SCARulesInsertions, (std::vector<std::string>{"12 | file | f:/x", "13 | c | r"}));

  // Separate operations keep each prefix and list apart, since every call overwrites the prefix.
  td::TVTDBOperation compliance;
  ASSERT_TRUE(state_.DBGenerateOperations(
      {Row("sca_check_compliance", {{"id_check", 5}, {"key", "cis"}, {"value", "1.1"}})},
      compliance));
  EXPECT_EQ(compliance.OperationPrefix, "sca insert_compliance");
  EXPECT_EQ(compliance.SCAComplianceInsertions, (std::vector<std::string>{"5 | cis | 1.1"}));

  // The texts come in the order of the form's key list, not in the order a JSON object sorts its
  // keys.
  td::TVTDBOperation policy;
  ASSERT_TRUE(state_.DBGenerateOperations({Row("sca_policy", {{"name", "n"},
                                                              {"file", "f.yml"},
                                                              {"id", "p1"},
                                                              {"description", "d"},
                                                              {"references", "r"},
                                                              {"hash_file", "h"}})},
                                          policy));
  EXPECT_EQ(policy.OperationPrefix, "sca insert_policy");
  EXPECT_EQ(policy.SCAPolicyInsertions, (std::vector<std::string>{"n | f.yml | p1 | d | r | h"}));
}

// Compares whole error texts, prefix included, for failures at each stage: no rows, no form, a row
// that is no object, a bad value and a failed encoding.
TEST_F(InsertGenerationTest, RefusedInputsFailWithTheirText) {
  const std::string p = "TVTClusterState:DBGenerateOperation:error - ";
  json ports = json::parse(*td::EncodeJson(td::TVTSysPorts{}));
  json ports_missing = ports;
  ports_missing.erase("local_port");
  // A text holding digits is refused, not converted.
  json ports_text_port = ports;
  ports_text_port["local_port"] = "22";
  // NaN is of the JSON number kind, so it passes the kind check and fails only when the record is
  // encoded.
  json ports_nan = ports;
  ports_nan["scan_id"] = std::numeric_limits<double>::quiet_NaN();
  json check_nan = json::parse(*td::EncodeJson(td::TVTSCACheck{}));
  check_nan["id"] = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<td::TVTRowInfoTransport> rows;
    std::string error;
  };
  // The array row comes second to show that a valid first row does not save the call. The
  // fim_entry row lacks nearly every column, but full_path comes first in the record and so is the
  // one named.
  const Case cases[] = {
      {{}, p + "No rows provided"},
      {{Row("sync_info", json::object())}, p + "Unsupported table name"},
      {{Row("pm_event", json::object())}, p + "Unsupported table name"},
      {{Row("sys_ports", ports), Row("sys_ports", json::array())},
       p + "Failed to cast row data to map"},
      {{Row("sys_ports", ports_missing)}, p + "Invalid value for local_port in sys_ports row"},
      {{Row("sys_ports", ports_text_port)}, p + "Invalid value for local_port in sys_ports row"},
      {{Row("fim_entry", {{"full_path", 1}})}, p + "Invalid value for full_path in fim_entry row"},
      {{Row("sca_check_rules", {{"id_check", "1"}, {"type", "t"}, {"rule", "r"}})},
       p + "Invalid value for id_check in sca_check_rules row"},
      {{Row("sys_ports", ports_nan)},
       p + "Failed to marshal sys_ports: unsupported value: NaN in field \"scan_id\""},
      {{Row("sca_check", check_nan)},
       p + "Failed to marshal sca_check_data: unsupported value: +Inf in field \"id\""},
  };
  for (const auto& c : cases) {
    td::TVTDBOperation op;
    auto generated = state_.DBGenerateOperations(c.rows, op);
    ASSERT_FALSE(generated.has_value()) << c.error;
    EXPECT_EQ(generated.error().message(), c.error);
  }
}

}  // namespace
}  // namespace vt_cluster_state
