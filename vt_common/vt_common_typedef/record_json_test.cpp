/*
 * Pins the written JSON, the decoding rules and the error messages of the record codec, using real
 * row records and the agent record. Writing is tested first, then reading with its key matching,
 * nulls and refusals. The last test fills a record of each row type, sends it through EncodeJson,
 * the parser and FromJson, and compares the result with the start. Both directions there use the
 * same field table, so a misspelled key would go unnoticed by it.
 */
#include "vt_common/vt_common_typedef/record_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vt_common/vt_common_typedef/agent_info.hpp"
#include "vt_common/vt_common_typedef/db_operation.hpp"
#include "vt_common/vt_common_typedef/row_record.hpp"

namespace vt_common_typedef {
namespace {

using nlohmann::json;

TEST(RecordJsonTest, WritesEveryFieldInRecordOrderWithWholeNumbersBare) {
  TVTSysHotfixes fix{.ScanId = 7, .ScanTime = "t", .Hotfix = "KB1", .Checksum = "c"};
  EXPECT_EQ(*EncodeJson(fix), R"({"scan_id":7,"scan_time":"t","hotfix":"KB1","checksum":"c"})");

  TVTVulnCVES cve;
  cve.Cvss2Score = 7.5;
  cve.Cvss3Score = -2;
  const std::string text = *EncodeJson(cve);
  // The comma after -2 belongs to the check: it shows that the number ends there and was not
  // written as -2.0.
  EXPECT_NE(text.find(R"("cvss2_score":7.5,"cvss3_score":-2,)"), std::string::npos) << text;
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(text.rfind(R"({"name":"",)", 0), 0u);
}

TEST(RecordJsonTest, ZeroRecordsWriteEveryKey) {
  EXPECT_EQ(ToJson(TVTFimEntry{}).size(), FieldCount<TVTFimEntry>());
  EXPECT_EQ(ToJson(TVTSysProcesses{}).size(), 31u);
}

TEST(RecordJsonTest, NumbersThatJsonCannotHoldFailTheEncoding) {
  TVTSysPorts ports;
  ports.LocalPort = std::numeric_limits<double>::quiet_NaN();
  auto text = EncodeJson(ports);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), R"(unsupported value: NaN in field "local_port")");

  // A number that is not finite must also be refused when it sits in a record held inside a
  // message or wrapper.
  TVTSCACheckInsert insert;
  insert.Check.Id = INFINITY;
  EXPECT_FALSE(EncodeJson(insert).has_value());
  TVTSysCollectorWrapper<TVTSysPorts> wrapper{ports};
  EXPECT_FALSE(EncodeJson(wrapper).has_value());
}

TEST(RecordJsonTest, InvalidUtf8IsReplacedNotThrown) {
  TVTMetaData meta{.Key = std::string("k\xff", 2), .Value = "v"};
  EXPECT_EQ(*EncodeJson(meta), "{\"key\":\"k\xEF\xBF\xBD\",\"value\":\"v\"}");
}

TEST(RecordJsonTest, ReadsExactKeysThenAnyLetterCaseAndIgnoresTheRest) {
  TVTVulnMetadata meta;
  ASSERT_TRUE(
      FromJson(json::parse(R"({"LAST_PARTIAL_SCAN":11,"Last_Full_Scan":22,"x":"y"})"), meta));
  EXPECT_EQ(meta.LastPartialScan, 11);
  EXPECT_EQ(meta.LastFullScan, 22);

  TVTVulnMetadata both;
  // The order of lookups matters here. Upper case sorts before lower case, so a search that
  // ignored case from the start would meet LAST_FULL_SCAN first and give 1.
  ASSERT_TRUE(FromJson(json::parse(R"({"LAST_FULL_SCAN":1,"last_full_scan":2})"), both));
  EXPECT_EQ(both.LastFullScan, 2);  // the exact key wins
}

TEST(RecordJsonTest, NullOrMissingMembersLeaveZeroValues) {
  TVTSyncInfo info;
  ASSERT_TRUE(
      FromJson(json::parse(R"({"component":null,"n_attempts":null,"last_attempt":4})"), info));
  TVTSyncInfo expected;
  expected.LastAttempt = 4;
  EXPECT_EQ(info, expected);
  TVTSyncInfo from_null;
  EXPECT_TRUE(FromJson(json(nullptr), from_null));
  EXPECT_EQ(from_null, TVTSyncInfo{});
}

TEST(RecordJsonTest, ValuesOfTheWrongKindFailTheRecord) {
  struct Case {
    const char* text;
    const char* error;
  };
  // 5.0 and 1e3 are whole, but the parser stores both as floating point, so an integer field
  // refuses them. 9223372036854775808 is 2^63, one more than an int64_t holds; it still fits a
  // uint64_t, so it reaches the overflow message instead of the fraction one.
  const Case cases[] = {
      {R"({"date":"5"})", R"(cannot decode string into integer field "date")"},
      {R"({"date":1.5})", R"(number 1.5 is not an integer for field "date")"},
      {R"({"date":5.0})", R"(number 5.0 is not an integer for field "date")"},
      {R"({"date":1e3})", R"(number 1000.0 is not an integer for field "date")"},
      {R"({"date":9223372036854775808})",
       R"(number 9223372036854775808 overflows integer field "date")"},
      {R"({"file":3})", R"(cannot decode number into text field "file")"},
      {R"({"full_path":true})", R"(cannot decode boolean into text field "full_path")"},
      {R"({"date":[1]})", R"(cannot decode array into integer field "date")"},
      {R"([1])", "cannot decode array into a record"},
  };
  for (const auto& c : cases) {
    TVTFimEntry entry;
    auto status = FromJson(json::parse(c.text), entry);
    ASSERT_FALSE(status.has_value()) << c.text;
    EXPECT_EQ(status.error().message(), c.error) << c.text;
  }
  TVTSysPorts ports;
  EXPECT_FALSE(FromJson(json::parse(R"({"local_port":"80"})"), ports).has_value());
}

TEST(RecordJsonTest, IntegersAndNumbersKeepTheirRange) {
  TVTFimEntry entry;
  ASSERT_TRUE(FromJson(
      json::parse(R"({"inode":9223372036854775807,"size":-4,"mtime":18446744073709551})"), entry));
  EXPECT_EQ(entry.INode, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(entry.Size, -4);
  TVTSysHWInfo hw;
  ASSERT_TRUE(FromJson(json::parse(R"({"cpu_mhz":2400.5,"ram_total":16000000})"), hw));
  EXPECT_EQ(hw.CpuMhz, 2400.5);
  EXPECT_EQ(hw.RamTotal, 16000000.0);
}

template <typename Record>
void ExpectRoundTrip() {
  Record record{};
  ForEachField<Record>([&](const auto& field) {
    using Member = std::decay_t<decltype(record.*field.member)>;
    if constexpr (std::is_same_v<Member, std::string>) {
      // The quotes have to be escaped on writing and restored on reading. Having the key in the
      // value shows up two text members that were swapped.
      record.*field.member = std::string(field.key) + " \"v\"";
    } else if constexpr (std::is_same_v<Member, int64_t>) {
      // Negative, and for most keys too large for 32 bits: "size" gives -4 * 1000000007 =
      // -4000000028.
      record.*field.member = -static_cast<int64_t>(field.key.size()) * 1000000007;
    } else {
      // A quarter is exact in binary, so the value survives the trip through text and the
      // comparison with == holds: "size" gives 4.25.
      record.*field.member = field.key.size() + 0.25;
    }
  });
  Record back{};
  ASSERT_TRUE(FromJson(json::parse(*EncodeJson(record)), back));
  EXPECT_EQ(back, record);
}

TEST(RecordJsonTest, EveryRowTypeAndTheAgentRecordRoundTripThroughTheirJson) {
  ForEachRowType([](auto type) {
    SCOPED_TRACE(decltype(type)::type::kTable);
    ExpectRoundTrip<typename decltype(type)::type>();
  });
  ExpectRoundTrip<TVTAgentInfo>();
}

}  // namespace
}  // namespace vt_common_typedef
