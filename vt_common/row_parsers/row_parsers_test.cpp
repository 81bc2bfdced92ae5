/*
 * Checks the table-reply parsers through complete replies, comparing decoded fields on success and
 * exact message texts on failure. Most cases call one parser directly; the two that must hold for
 * each table walk ForEachRowType and go through DBParseTableRows, whose result has two layers: an
 * empty optional for an unknown table, and inside it the parser's own success or error. The tests
 * share no state, so they can run in any order.
 */
#include "vt_common/row_parsers/row_parsers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vt_common {
namespace {

// The second row leaves out scan_id and carries a member named extra; neither may fail the reply.
// An empty array is a success with no rows, which callers can tell apart from a failed parse.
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

// Keys are matched without regard to case: LAST_PARTIAL_SCAN must land in LastPartialScan and not
// be passed over as an unknown member, which would leave the field at its default.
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
  // The cases follow the parser's steps. The first four fail while the array is being located: in
  // "ok ] [" both brackets exist, but the last "]" comes before the first "[". The others fail in
  // decoding: "ok [1] and [2]" is cut to "[1] and [2]", which is not one JSON value, and the date
  // 1.5 in the second row discards the good first row too.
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

// Four of these messages spell the name with Sca although the functions are spelled with SCA; only
// the scan info parser keeps SCA in both. The texts are compared whole, so changing either
// spelling to match the other breaks this test.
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
  // rfind with position 0 finds a match only at the start, so this is a prefix test. What follows
  // "[json." is the JSON library's own wording and is left unchecked.
  EXPECT_EQ(bad_json.error().message().rfind(
                "vt_common:DBParseVelmorSysOSInfo:error - Failed to unmarshal json: [json.", 0),
            0u)
      << bad_json.error().message();
}

TEST(RowParsersTest, TableDispatchKnowsEveryRowTableAndNothingElse) {
  size_t known = 0;
  // The lambda is called with a tag object for each record type, and decltype recovers the record
  // from it. An ASSERT inside leaves only the current call, so the remaining tables are still
  // tried.
  vt_common_typedef::ForEachRowType([&](auto type) {
    using Record = typename decltype(type)::type;
    auto rows = DBParseTableRows(Record::kTable, "ok [{}]");
    ASSERT_TRUE(rows.has_value()) << Record::kTable;
    // The outer has_value above says that the table has a parser, this inner one that its parser
    // accepted the reply.
    ASSERT_TRUE(rows->has_value()) << Record::kTable;
    ASSERT_EQ((*rows)->size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Record>((**rows)[0])) << Record::kTable;
    // Reached only when the checks that can leave the lambda have passed, so a table that fails
    // one also shows up as a count below 22.
    ++known;
  });
  // Pins the size of the type list; with an empty list the loop above would check nothing and
  // pass. Adding a row table means raising this number.
  EXPECT_EQ(known, 22u);
  EXPECT_FALSE(DBParseTableRows("nosuch", "ok []").has_value());
  EXPECT_FALSE(DBParseTableRows("", "ok []").has_value());
}

TEST(RowParsersTest, BytesThatAreNotUtf8AreReadAsReplacementCharactersAndTheRowIsKept) {
  // Each byte that is not part of a valid UTF-8 sequence reads as U+FFFD,
  // the way the peers and the daemon write such bytes: 0xFF, a lone
  // continuation byte, a sequence cut short, an overlong form, a surrogate.
  const std::string path =
      "/etc/a\xFF"
      "b\x80"
      "c\xE2\x82"
      "d\xC0\xAF"
      "e\xED\xA0\x80"
      "f";
  const std::string fffd = "\xEF\xBF\xBD";
  // Nine replacements, one for each bad byte: one each for FF and 80, two for the cut E2 82, two
  // for C0 AF and three for ED A0 80. A decoder that replaces a whole bad sequence by a single
  // character would fail here.
  const std::string want = "/etc/a" + fffd + "b" + fffd + "c" + fffd + fffd + "d" + fffd + fffd +
                           "e" + fffd + fffd + fffd + "f";
  // The same page as the fast decoder takes it and, with a key in capitals
  // on the last row, as only the general decoder takes it.
  for (const char* last_key : {"file", "FILE"}) {
    SCOPED_TRACE(last_key);
    // The literals are split after a hex escape because the escape takes in all hex digits that
    // follow: "\x9F" and "e" written together would read as the one escape 9Fe.
    const std::string reply =
        "ok [{\"full_path\":\"/bin/gr\xC3\xBC\xC3\x9F"
        "e\",\"date\":1},"
        "{\"full_path\":\"" +
        path +
        "\",\"file\":\"x\xFF\",\"date\":2},"
        "{\"" +
        last_key + "\":\"z\",\"date\":3}]";
    auto rows = DBParseVelmorFimEntries(reply);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    ASSERT_EQ(rows->size(), 3u);
    // Valid multi-byte characters must pass through unchanged, even though another row of the same
    // reply needs replacements.
    EXPECT_EQ((*rows)[0].FullPath,
              "/bin/gr\xC3\xBC\xC3\x9F"
              "e");
    EXPECT_EQ((*rows)[1].FullPath, want);
    EXPECT_EQ((*rows)[1].File, "x" + fffd);
    EXPECT_EQ((*rows)[1].Date, 2);
    EXPECT_EQ((*rows)[2].File, "z");
    EXPECT_EQ((*rows)[2].Date, 3);
  }
}

// Gives depth opening brackets and then as many closing ones: 2 gives "[[]]".
std::string NestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(RowParsersTest, EveryParserRefusesHostileNestingAndReadsNestingUpToTheBound) {
  // The reply's array and its row object are two levels of their own.
  const std::string hostile = "ok [{\"x\":" + NestedArrays(300000) + "}]";
  // 30 inner arrays and the two outer levels make 32, which must be accepted; 31 make 33, which
  // must be refused.
  const std::string at_bound = "ok [{\"x\":" + NestedArrays(30) + "}]";
  const std::string past_bound = "ok [{\"x\":" + NestedArrays(31) + "}]";
  vt_common_typedef::ForEachRowType([&](auto type) {
    using Record = typename decltype(type)::type;
    SCOPED_TRACE(Record::kTable);
    for (const std::string* refused : {&hostile, &past_bound}) {
      auto rows = DBParseTableRows(Record::kTable, *refused);
      ASSERT_TRUE(rows.has_value());
      ASSERT_FALSE(rows->has_value());
      // Only the common part is searched for, since the message name differs from table to table
      // and the sys_osinfo parser adds more text. It still rules out the two errors about a
      // missing bracket.
      EXPECT_NE(rows->error().message().find(":error - Failed to unmarshal json"),
                std::string::npos)
          << rows->error().message();
    }
    auto rows = DBParseTableRows(Record::kTable, at_bound);
    ASSERT_TRUE(rows.has_value());
    ASSERT_TRUE(rows->has_value()) << rows->error().message();
    EXPECT_EQ((*rows)->size(), 1u);
  });
}

}  // namespace
}  // namespace vt_common
