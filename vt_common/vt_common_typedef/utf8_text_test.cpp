/*
 * Repairs each sample directly, then writes the same sample as JSON and parses it back; both
 * routes must give the same text.
 */
#include "vt_common/vt_common_typedef/utf8_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vt_common/vt_common_typedef/json_text.hpp"

namespace vt_common_typedef {
namespace {

TEST(Utf8TextTest, ReadingRawBytesGivesWhatTheWriterWritesForThem) {
  const std::string_view texts[] = {
      "plain",
      "gr\xC3\xBC\xC3\x9F"
      "e \xE2\x82\xAC \xF0\x9F\x98\x80",
      "\xFF",
      "a\x80z",
      "\xE2\x82z",
      "\xE2\x82",
      "\xC0\xAF",
      "\xE0\x80\x80",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\xF8\x88\x80\x80\x80",
      "\xEF\xBF\xBD",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    const std::string read = ReplaceInvalidUtf8(text);
    EXPECT_TRUE(IsValidUtf8(read));
    // Repair must change a text exactly when it is invalid. The last sample, a genuine U+FFFD, is
    // valid and stays as it is.
    EXPECT_EQ(IsValidUtf8(text), read == text);
    std::string written;
    AppendJSONString(text, written);
    EXPECT_EQ(nlohmann::json::parse(written).get<std::string>(), read);
  }
  EXPECT_EQ(ReplaceInvalidUtf8("a\xE2\x82z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace vt_common_typedef
