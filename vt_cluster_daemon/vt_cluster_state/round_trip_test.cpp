// Rows read from one agent's database, turned into write commands, sent to
// the stand-in for a second agent and read back: both tables must hold the
// same rows, for every table that has a write form.
#include <fmt/format.h>

#include "testbed/wdb_standin/wdb_schema.hpp"
#include "vt_cluster_daemon/vt_cluster_state/db_test_support.hpp"

namespace vt_cluster_state {
namespace {

namespace td = vt_common_typedef;
using nlohmann::json;

// Row `r` of a table: every field set, texts with quotes, backslashes and
// non-ASCII letters, integers beyond 2^53, numbers with fractions.
template <typename Record>
Record SampleRow(int r) {
  Record record{};
  td::ForEachField<Record>([&](const auto& field) {
    auto& member = record.*field.member;
    using Member = std::decay_t<decltype(member)>;
    if constexpr (std::is_same_v<Member, std::string>) {
      member = fmt::format("{}-{} \"q\" 'a' \\ é", field.key, r);
    } else if constexpr (std::is_same_v<Member, int64_t>) {
      member = 9007199254740993 + r * 1000 + static_cast<int64_t>(field.key.size());
    } else {
      member = r + 0.25 * static_cast<double>(field.key.size());
    }
  });
  return record;
}

std::string SqlLiteral(const json& value) {
  if (!value.is_string()) return value.dump();
  std::string out = "'";
  for (char c : value.get<std::string>()) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

template <typename Record>
std::string InsertCommand(const std::string& agent, const Record& record) {
  const testbed::WdbTable* table = testbed::FindAgentTable(Record::kTable);
  const auto values = td::ToJson(record);
  std::string names, literals;
  for (const auto& column : table->columns) {
    names += (names.empty() ? "" : ", ") + testbed::QuoteIdentifier(column.name);
    literals += (literals.empty() ? "" : ", ") + SqlLiteral(json(values.at(column.key)));
  }
  return fmt::format("agent {} sql INSERT INTO {} ({}) VALUES ({});", agent, Record::kTable, names,
                     literals);
}

template <typename Record>
class RoundTripTest : public DatabaseTest {};

using WritableTables =
    ::testing::Types<td::TVTFimEntry, td::TVTMetaData, td::TVTScanInfo, td::TVTVulnMetadata,
                     td::TVTSysOSInfo, td::TVTSysPorts, td::TVTSysProcesses, td::TVTSysHotfixes,
                     td::TVTSysPrograms, td::TVTSysHWInfo, td::TVTSysNetaddr, td::TVTSysNetiface,
                     td::TVTSysNetproto, td::TVTVulnCVES, td::TVTSCACheck, td::TVTSCACheckRules,
                     td::TVTSCACheckCompliance, td::TVTSCAPolicy>;
TYPED_TEST_SUITE(RoundTripTest, WritableTables);

TYPED_TEST(RoundTripTest, TheSecondAgentHoldsTheSameRows) {
  using Record = TypeParam;
  const std::string table(Record::kTable);
  // Enough file entries for several pages and several insert statements.
  const int rows = table == "fim_entry" ? 130 : table == "vuln_metadata" ? 1 : 7;
  std::vector<td::TVTRowRecord> seeded;
  for (int r = 0; r < rows; ++r) {
    seeded.emplace_back(SampleRow<Record>(r));
    this->Seed(InsertCommand("001", std::get<Record>(seeded.back())));
  }
  this->Seed(InsertCommand("002", SampleRow<Record>(999)));  // to be cleared
  this->Connect();

  td::TVTRowInfoWrapper source;
  ASSERT_TRUE(this->state_->DBVelmorRunQuery("001", table, source));
  ASSERT_EQ(source.Rows, seeded);

  std::vector<td::TVTRowInfoTransport> transports;
  for (const auto& row : source.Rows) {
    td::TVTRowInfoTransport transport;
    transport.TableName = table;
    transport.AgentID = "002";
    transport.Operation = "insert";
    transport.TotalIncoming = rows;
    transport.Row = json::parse(*td::EncodeRow(row));  // as it arrives in a message
    transports.push_back(std::move(transport));
  }
  this->standin_->ClearCommandsForTest();
  auto cleared = this->state_->DBClearTable("002", table);
  ASSERT_TRUE(cleared) << cleared.error().message();
  auto written = this->state_->DBWriteData(transports);
  ASSERT_TRUE(written) << written.error().message();
  const auto commands = this->standin_->CommandsForTest();
  EXPECT_EQ(commands.front(), "agent 002 sql DELETE from " + table + ";");
  if (table == "fim_entry") {
    EXPECT_GT(commands.size(), 2u);  // several statements
  }

  td::TVTRowInfoWrapper copy;
  ASSERT_TRUE(this->state_->DBVelmorRunQuery("002", table, copy));
  EXPECT_EQ(copy.Rows, source.Rows);
  EXPECT_TRUE(this->log_.Lines().empty());
}

}  // namespace
}  // namespace vt_cluster_state
