/*
 * Compares each text form with exact strings, including invalid UTF-8, empty containers and a
 * negative duration.
 */
#include "toolchains/base/go_format.hpp"

#include <gtest/gtest.h>

namespace toolchains {
namespace {

using namespace std::chrono_literals;

TEST(GoFormat, QuoteTextEscapesLikeTheOperatorToolPrints) {
  // The case with a zero byte passes its length explicitly, because a string_view made from a
  // plain literal would end at that byte and be empty.
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"001\n002", R"("001\n002")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r", R"("\t\r")"},
      {std::string_view("\x00\x7f", 2), R"("\x00\x7f")"},
      {"\xff", R"("\xff")"},
      {"grüße", "\"grüße\""},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteText(c.in), c.want) << c.in;
}

TEST(GoFormat, PlainValueOfAListUsesBlanksInsideBrackets) {
  EXPECT_EQ(PlainValue({}), "[]");
  EXPECT_EQ(PlainValue({"a", "b c"}), "[a b c]");
  EXPECT_EQ(PlainMap({}), "map[]");
  // The entries are given out of order; std::map sorts them by key, so 001 comes first, and its
  // empty value leaves just the colon.
  EXPECT_EQ(PlainMap({{"002", "db"}, {"001", ""}}), "map[001: 002:db]");
}

TEST(GoFormat, DurationsUseUnitLetters) {
  EXPECT_EQ(FormatDuration(0s), "0s");
  EXPECT_EQ(FormatDuration(60s), "1m0s");
  EXPECT_EQ(FormatDuration(3s), "3s");
  EXPECT_EQ(FormatDuration(1h + 2min + 3500ms), "1h2m3.5s");
  EXPECT_EQ(FormatDuration(250ms), "250ms");
  // 1500 us is 1'500'000 ns, past the microsecond limit, so it prints as milliseconds with a
  // fraction.
  EXPECT_EQ(FormatDuration(1500us), "1.5ms");
  EXPECT_EQ(FormatDuration(100us), "100µs");
  EXPECT_EQ(FormatDuration(7ns), "7ns");
  EXPECT_EQ(FormatDuration(-90s), "-1m30s");
}

}  // namespace
}  // namespace toolchains
