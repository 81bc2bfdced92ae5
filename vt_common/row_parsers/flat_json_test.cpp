/*
 * Holds the fast decoder to the results of the general one. Each case gives a text and says
 * whether the fast decoder should take it. ExpectAgreement runs both decoders on that text and
 * compares the rows whenever the fast one produced some. One table uses a record with
 * floating-point fields, the other a record with integer fields.
 */
#include "vt_common/row_parsers/flat_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vt_common/vt_common_typedef/row_record.hpp"
#include "vt_common/vt_common_typedef/utf8_text.hpp"

namespace vt_common::flat_json {
namespace {

namespace td = vt_common_typedef;

// The general decoder: bytes that are not UTF-8 replaced, nlohmann, then
// the record codec.
template <typename Record>
std::optional<std::vector<Record>> GeneralDecode(std::string_view text) {
  // The last two arguments mean no callback and no exceptions, so invalid JSON comes back as a
  // discarded value, tested on the next line.
  nlohmann::json array = nlohmann::json::parse(td::ReplaceInvalidUtf8(text), nullptr, false);
  if (array.is_discarded() || !array.is_array()) return std::nullopt;
  std::vector<Record> rows;
  for (const auto& element : array) {
    Record record{};
    // One element that does not fit fails the whole text, as in the fast decoder.
    if (!td::FromJson(element, record)) return std::nullopt;
    rows.push_back(record);
  }
  return rows;
}

struct Case {
  const char* text;
  bool fast;  // the fast decoder takes it (else it leaves it to the general one)
};

template <typename Record>
void ExpectAgreement(const Case& c) {
  // Adds the JSON text to any failure message, since the many cases share the checks below.
  SCOPED_TRACE(c.text);
  auto fast = DecodeArray<Record, Record>(c.text);
  auto general = GeneralDecode<Record>(c.text);
  // Giving up is checked as strictly as success, so a case also fails if the fast decoder starts
  // to take more than it should.
  EXPECT_EQ(fast.has_value(), c.fast);
  // When the fast decoder gives up, the general result is not checked. It may be rows or an error,
  // as that decoder has the last word.
  if (fast) {
    ASSERT_TRUE(general.has_value());
    EXPECT_EQ(*fast, *general);
  }
}

TEST(FlatJsonTest, TakesFlatRowsAndDecodesThemAsTheGeneralDecoderDoes) {
  // The number fields here are doubles, so 18446744073709551616, too large for int64_t, is taken,
  // while 1e400 is left. 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so both
  // decoders must round it alike. The malformed UTF-8 cases likewise require the same number of
  // replacement characters from both.
  const Case cases[] = {
      {"[]", true},
      {" [ ] ", true},
      {"[{}]", true},
      {R"([{"local_port":22,"protocol":"tcp","PID":7,"x":true,"y":null,"z":"s","w":-1.5e3}])",
       true},
      {R"([ { "protocol" : "x" , "PID" : 3 } ,
            { "rx_queue" : null } ])",
       true},
      {R"([{"protocol":"a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00\u0000"}])", true},
      {"[{\"protocol\":\"\xC3\xA9\xF0\x9F\x98\x80\x7F\"}]", true},
      {R"([{"local_port":-0,"rx_queue":0.5,"tx_queue":1E5,"inode":1e-3}])", true},
      {R"([{"local_port":1e400,"rx_queue":18446744073709551616,"tx_queue":9007199254740993}])",
       false},
      {R"([{"rx_queue":18446744073709551616,"tx_queue":9007199254740993}])", true},
      // left to the general decoder
      // A member without a field whose number the general decoder refuses
      // (it overflows a double) is left to that decoder.
      {R"([{"x":1e400}])", false},
      {R"([{"protocol":"tcp","x":-1e8880170888017}])", false},
      {R"([{"LOCAL_PORT":1}])", false},
      {R"([{"protocol":"a","protocol":"b"}])", false},
      {R"([{"x":{}}])", false},
      {R"([{"x":[1]}])", false},
      {R"([{"protocol":1}])", false},
      {R"([{"local_port":"1"}])", false},
      {R"([{"local_port":true}])", false},
      {R"([{"protocol":"\x"}])", false},
      {R"([{"protocol":"\ud83d"}])", false},
      {R"([{"protocol":"\ude00"}])", false},
      {R"([{"protocol":"\u12G4"}])", false},
      {"[{\"protocol\":\"a\tb\"}]", false},
      {"[{\"protocol\":\"\xFF\"}]", true},
      {"[{\"protocol\":\"\xED\xA0\x80\"}]", true},
      {"[{\"protocol\":\"a\x80\xC0\xAF\xE2\x82\\n\xF4\x90\x80\x80\"}]", true},
      {"[{\"x\":\"\xFF\",\"protocol\":\"\xF0\x9F\x98\"}]", true},
      {"[{\"prot\xFF\":\"a\"}]", false},
      {R"([{"local_port":01}])", false},
      {R"([{"local_port":1.}])", false},
      {R"([{"local_port":.5}])", false},
      {R"([{"local_port":+1}])", false},
      {R"([{"local_port":-}])", false},
      {R"([{"local_port":1e}])", false},
      {R"([{"local_port":12abc}])", false},
      {R"([{},])", false},
      {R"([{}{}])", false},
      {R"([{"a":1,}])", false},
      {R"([{"a" 1}])", false},
      {R"([1])", false},
      {R"([{"protocol":"x"])", false},
  };
  for (const auto& c : cases) ExpectAgreement<td::TVTSysPorts>(c);
}

TEST(FlatJsonTest, IntegerFieldsTakeOnlyWholeNumbersInRange) {
  const Case cases[] = {
      {R"([{"date":9223372036854775807,"size":-9223372036854775808,"inode":0}])", true},
      {R"([{"date":-0}])", true},
      {R"([{"date":1.0}])", false},
      {R"([{"date":1e3}])", false},
      {R"([{"date":9223372036854775808}])", false},
      {R"([{"date":-9223372036854775809}])", false},
  };
  for (const auto& c : cases) ExpectAgreement<td::TVTFimEntry>(c);
}

}  // namespace
}  // namespace vt_common::flat_json
