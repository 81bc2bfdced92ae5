/*
 * Pins down the accepted spellings and the exact error texts of the agent ID functions. Two tables
 * run through FormatAgentID, one for results and one for refusals, and the last test calls
 * ParseDecimal and IsAgentIDText directly.
 */
#include "vt_common/row_parsers/agent_id.hpp"

#include <gtest/gtest.h>

namespace vt_common {
namespace {

// "1000" shows that three digits is a minimum and not a limit, and "\t042\n" that a leading zero
// does not make the number octal.
TEST(AgentIdTest, FormatsToAtLeastThreeDigits) {
  const std::pair<const char*, const char*> cases[] = {
      {" 5 ", "005"},   {"7", "007"},   {"12", "012"}, {"1000", "1000"},
      {"1234", "1234"}, {"000", "000"}, {"+9", "009"}, {"\t042\n", "042"},
  };
  for (const auto& [in, out] : cases) {
    auto id = FormatAgentID(in);
    // ASSERT stops here on an error, because *id below needs a value.
    ASSERT_TRUE(id.has_value()) << in;
    EXPECT_EQ(*id, out) << in;
  }
}

// "1 2" keeps its inner space, since trimming works at the ends alone.
TEST(AgentIdTest, RefusesEmptyNegativeAndNonDecimalIds) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty agent id"},
      {"   ", "empty agent id"},
      {"-3", "negative agent id"},
      {"abc", R"(parsing "abc": invalid syntax)"},
      {"1 2", R"(parsing "1 2": invalid syntax)"},
      {"0x10", R"(parsing "0x10": invalid syntax)"},
      {"-", R"(parsing "-": invalid syntax)"},
      {"99999999999999999999", R"(parsing "99999999999999999999": value out of range)"},
  };
  for (const auto& [in, error] : cases) {
    auto id = FormatAgentID(in);
    ASSERT_FALSE(id.has_value()) << in;
    EXPECT_EQ(id.error().message(), error) << in;
  }
}

TEST(AgentIdTest, ParsesSignedDecimalsAndTellsDigitOnlyIds) {
  // The smallest int64_t has no positive counterpart, so it fails if the sign is applied after
  // parsing.
  EXPECT_EQ(*ParseDecimal("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*ParseDecimal("120"), 120);
  EXPECT_EQ(ParseDecimal("").error().message(), R"(parsing "": invalid syntax)");
  EXPECT_TRUE(IsAgentIDText("007"));
  EXPECT_FALSE(IsAgentIDText(""));
  EXPECT_FALSE(IsAgentIDText("+7"));
  EXPECT_FALSE(IsAgentIDText("1;DROP"));
  EXPECT_FALSE(IsAgentIDText("../1"));
}

}  // namespace
}  // namespace vt_common
