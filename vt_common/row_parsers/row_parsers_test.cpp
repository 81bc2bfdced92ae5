#include "vt_common/row_parsers/row_parsers.hpp"

#include <gtest/gtest.h>

namespace vt_common {
namespace {

TEST(RowParsersTest, ReadsTheRowsOfAnOkReplyInArrayOrder) {
  auto rows = DBParseVelmorSysHotfixes(
      R"(ok [{"scan_id":1,"hotfix":"KB1"},{"hotfix":"KB2","scan_time":"t","extra":0}])");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Hotfix, "KB1");
  EXPECT_EQ((*rows)[0].ScanId, 1);
  EXPECT_EQ((*rows)[1].Hotfix, "KB2");
  EXPECT_EQ((*rows)[1].ScanTime, "t");

  auto empty = DBParseVelmorFimEntries("ok []");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(RowParsersTest, VulnMetadataKeysInCapitalsFillBothFields) {
  auto rows = DBParseVelmorVulnMetadata(R"(ok [{"LAST_PARTIAL_SCAN":17,"LAST_FULL_SCAN":42}])");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].LastPartialScan, 17);
  EXPECT_EQ((*rows)[0].LastFullScan, 42);
}

TEST(RowParsersTest, MalformedRepliesFailWithTheParsersMessage) {
  struct Case {
    const char* reply;
    const char* error;
  };
  const Case cases[] = {
      {"ok", "vt_common:DBParseVelmorFimEntries:error - no JSON array found"},
      {"ok {\"a\":1}", "vt_common:DBParseVelmorFimEntries:error - no JSON array found"},
      {"ok [{\"file\":\"x\"}", "vt_common:DBParseVelmorFimEntries:error - Invalid JSON format"},
      {"ok ] [", "vt_common:DBParseVelmorFimEntries:error - no JSON array found"},
      {"ok [{\"file\":]", "vt_common:DBParseVelmorFimEntries:error - Failed to unmarshal json"},
      {"ok [1] and [2]", "vt_common:DBParseVelmorFimEntries:error - Failed to unmarshal json"},
      {R"(ok [{"file":"a","date":1}, {"file":"b","date":1.5}])",
       "vt_common:DBParseVelmorFimEntries:error - Failed to unmarshal json"},
      {R"(ok [{"file":7}])", "vt_common:DBParseVelmorFimEntries:error - Failed to unmarshal json"},
  };
  for (const auto& c : cases) {
    auto rows = DBParseVelmorFimEntries(c.reply);
    ASSERT_FALSE(rows.has_value()) << c.reply;
    EXPECT_EQ(rows.error().message(), c.error) << c.reply;
  }
}

TEST(RowParsersTest, AssessmentParsersUseTheirOwnMessageNames) {
  EXPECT_EQ(DBParseVelmorSCACheck("x").error().message(),
            "vt_common:DBParseVelmorScaCheck:error - no JSON array found");
  EXPECT_EQ(DBParseVelmorSCACheckRules("x").error().message(),
            "vt_common:DBParseVelmorScaCheckRules:error - no JSON array found");
  EXPECT_EQ(DBParseVelmorSCACheckCompliance("x").error().message(),
            "vt_common:DBParseVelmorScaCheckCompliance:error - no JSON array found");
  EXPECT_EQ(DBParseVelmorSCAPolicy("x").error().message(),
            "vt_common:DBParseVelmorScaPolicy:error - no JSON array found");
  EXPECT_EQ(DBParseVelmorSCAScanInfo("x").error().message(),
            "vt_common:DBParseVelmorSCAScanInfo:error - no JSON array found");
}

TEST(RowParsersTest, OnlyTheOsInfoParserAddsTheDecodersText) {
  auto rows = DBParseVelmorSysOSInfo(R"(ok [{"hostname":12}])");
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message(),
            "vt_common:DBParseVelmorSysOSInfo:error - Failed to unmarshal json: cannot decode "
            "number into text field \"hostname\"");
  auto bad_json = DBParseVelmorSysOSInfo("ok [x]");
  ASSERT_FALSE(bad_json.has_value());
  EXPECT_EQ(bad_json.error().message().rfind(
                "vt_common:DBParseVelmorSysOSInfo:error - Failed to unmarshal json: [json.", 0),
            0u)
      << bad_json.error().message();
}

TEST(RowParsersTest, TableDispatchKnowsEveryRowTableAndNothingElse) {
  size_t known = 0;
  vt_common_typedef::ForEachRowType([&](auto type) {
    using Record = typename decltype(type)::type;
    auto rows = DBParseTableRows(Record::kTable, "ok [{}]");
    ASSERT_TRUE(rows.has_value()) << Record::kTable;
    ASSERT_TRUE(rows->has_value()) << Record::kTable;
    ASSERT_EQ((*rows)->size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Record>((**rows)[0])) << Record::kTable;
    ++known;
  });
  EXPECT_EQ(known, 22u);
  EXPECT_FALSE(DBParseTableRows("nosuch", "ok []").has_value());
  EXPECT_FALSE(DBParseTableRows("", "ok []").has_value());
}

}  // namespace
}  // namespace vt_common
