/*
 * Checks the message envelope both ways: the exact text written, the escaping, and what the reader
 * reports about each field. The reader has a direct path for compact text and a general parser for
 * the rest, so the tests feed it texts for both and the last one compares the two results.
 */
#include "vt_common/vt_common_typedef/interaction.hpp"

#include <gtest/gtest.h>

#include "vt_common/vt_common_typedef/json_text.hpp"

namespace vt_common_typedef {
namespace {

TEST(Interaction, MarshalWritesFlagThenDataCompactly) {
  EXPECT_EQ(MarshalInteraction({"sync_init_keys_ready", std::nullopt}),
            R"({"flag":"sync_init_keys_ready","data":null})");
  EXPECT_EQ(MarshalInteraction({"debug", std::vector<std::string>{"YQ==", "Yg=="}}),
            R"({"flag":"debug","data":["YQ==","Yg=="]})");
  // An empty list is written as [] and stays distinct from nullopt, which is written as null.
  EXPECT_EQ(MarshalInteraction({"", std::vector<std::string>{}}), R"({"flag":"","data":[]})");
}

TEST(Interaction, TextsAreEscapedAsThePeersEscapeThem) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain text/+=", R"("plain text/+=")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"grüße €", "\"grüße €\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"bad\xff|\xc3|\xed\xa0\x80", R"("bad\ufffd|\ufffd|\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& [text, want] : cases) {
    std::string out;
    AppendJSONString(text, out);
    EXPECT_EQ(out, want);
  }
}

TEST(Interaction, UnmarshalReadsBackWhatMarshalWrote) {
  // The line break and quotes in the second case are written as escapes, which the direct path
  // does not take, so that envelope goes through the general parser. The other two are read
  // directly.
  const TVTInteraction cases[] = {
      {"sync_init_keys_ready", std::nullopt},
      {"alert_data", std::vector<std::string>{"x", "", "line\nbreak \"q\" <&> \xe2\x80\xa8 ü"}},
      {"agent_add", std::vector<std::string>{}},
  };
  for (const auto& want : cases) {
    auto got = UnmarshalInteraction(MarshalInteraction(want));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->interaction, want);
    EXPECT_EQ(got->flag, FieldState::kPresent);
    EXPECT_EQ(got->data, FieldState::kPresent);
    EXPECT_TRUE(got->non_text_items.empty());
  }
}

TEST(Interaction, UnmarshalIgnoresWhiteSpaceKeyOrderAndOtherKeys) {
  // With "data" ahead of "flag", this passes only because the fields are looked up by key.
  auto got = UnmarshalInteraction(
      " {\n \"extra\": {\"x\": [1,2]},\t\"data\" : [ \"a\" ] , \"flag\" : \"debug\" } ");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->interaction, (TVTInteraction{"debug", std::vector<std::string>{"a"}}));
}

TEST(Interaction, UnmarshalReportsMissingAndMistypedFields) {
  // A missing or mistyped field does not fail the read; it is reported in the field's state. A
  // null flag and an absent one both log as "null", so only the state tells them apart.
  const struct {
    std::string_view json;
    FieldState flag;
    FieldState data;
    std::string_view flag_for_log;
  } cases[] = {
      {R"({})", FieldState::kMissing, FieldState::kMissing, "null"},
      {R"({"flag":"x"})", FieldState::kPresent, FieldState::kMissing, "x"},
      {R"({"flag":7,"data":null})", FieldState::kWrongType, FieldState::kPresent, "7"},
      {R"({"flag":null,"data":"YQ=="})", FieldState::kWrongType, FieldState::kWrongType, "null"},
      {R"({"flag":["x"],"data":{"a":"b"}})", FieldState::kWrongType, FieldState::kWrongType,
       R"(["x"])"},
      {R"(null)", FieldState::kMissing, FieldState::kMissing, "null"},
  };
  for (const auto& c : cases) {
    auto got = UnmarshalInteraction(c.json);
    ASSERT_TRUE(got.has_value()) << c.json;
    EXPECT_EQ(got->flag, c.flag) << c.json;
    EXPECT_EQ(got->data, c.data) << c.json;
    EXPECT_EQ(got->FlagForLog(), c.flag_for_log) << c.json;
    if (c.flag != FieldState::kPresent) {
      EXPECT_EQ(got->interaction.Flag, "") << c.json;
    }
    // No case holds a list: "data" is absent, null or of another type, and each of these leaves
    // Data empty.
    EXPECT_FALSE(got->interaction.Data.has_value()) << c.json;
  }
}

TEST(Interaction, ItemsThatAreNotTextsAreMarked) {
  auto got = UnmarshalInteraction(R"({"flag":"f","data":["a",1,null,"d",{"k":"v"}]})");
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->interaction.Data.has_value());
  EXPECT_EQ(got->interaction.Data->size(), 5u);
  // The number, the null and the object keep their places as empty texts, so "d" is still item 3.
  // Their positions are listed because an empty text could also be a real item.
  EXPECT_EQ(got->non_text_items, (std::vector<size_t>{1, 2, 4}));
  // The sixth value is for index 5, one past the end, where ItemIsText answers false.
  const bool want[] = {true, false, false, true, false, false};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(got->ItemIsText(i), want[i]) << i;
  EXPECT_EQ((*got->interaction.Data)[3], "d");
}

TEST(Interaction, TextThatIsNotAnObjectFails) {
  // The third and fourth texts are valid JSON but not objects. A bare null is not in this list
  // because it reads as an envelope without fields.
  for (std::string_view json : {"", "{", "[\"flag\"]", "\"flag\"", "{\"flag\":\"x\"} trailing"}) {
    EXPECT_FALSE(UnmarshalInteraction(json).has_value()) << json;
  }
}

// Compact envelopes are read without the general JSON parser; a leading
// blank sends the same text through the general parser, and both readings
// must agree, including on the near-misses that must fall back to it.
TEST(Interaction, CompactEnvelopesReadTheSameAsThroughTheGeneralParser) {
  // The first three texts fit the compact form. The others leave it at different points, such as
  // an escape, a second "flag" key, a number as an item or a trailing comma, and some of them are
  // not JSON at all.
  const std::string_view cases[] = {
      R"({"flag":"alert_data","data":["QUJD","","x+/="]})",
      R"({"flag":"debug","data":null})",
      R"({"flag":"","data":[]})",
      R"({"flag":"a\"b","data":["\u0041"]})",
      R"({"flag":"x","data":["a"],"flag":"y"})",
      R"({"flag":"x","data":[1,"a"]})",
      R"({"flag":"x","data":["a"]}x)",
      R"({"flag":"x","data":["a",]})",
      R"({"flag":"x","data":["a"})",
      "{\"flag\":\"x\",\"data\":[\"\xc3\"]}",
  };
  for (std::string_view json : cases) {
    auto direct = UnmarshalInteraction(json);
    // The direct path wants the opening brace as the very first character, so the added blank
    // rules it out.
    auto general = UnmarshalInteraction(" " + std::string(json));
    ASSERT_EQ(direct.has_value(), general.has_value()) << json;
    // Both readings refused the text, so there are no fields to compare.
    if (!direct) continue;
    EXPECT_EQ(direct->interaction, general->interaction) << json;
    EXPECT_EQ(direct->flag, general->flag) << json;
    EXPECT_EQ(direct->data, general->data) << json;
    EXPECT_EQ(direct->non_text_items, general->non_text_items) << json;
  }
}

}  // namespace
}  // namespace vt_common_typedef
