/*
 * Checks the splitting rules with a table of small inputs, then the length limit from both sides:
 * exactly 65536 bytes and one more.
 */
#include "toolchains/file_tools/line_split.hpp"

#include <gtest/gtest.h>

namespace toolchains::file_tools {
namespace {

using Lines = std::vector<std::string>;

TEST(SplitLines, FollowsTheLineRules) {
  const struct {
    std::string_view in;
    Lines want;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"\n", {""}},
      {"a\r\nb\n\nc", {"a", "b", "", "c"}},
      {"a\n\n", {"a", ""}},
      {"\r\n\r\n", {"", ""}},
      {"a\rb\n", {"a\rb"}},
      {"a\r", {"a\r"}},  // a carriage return is dropped only before a line feed
      {std::string_view("x\0y\n", 4), {std::string("x\0y", 3)}},
  };
  for (const auto& c : cases) {
    const SplitLinesResult got = SplitLines(c.in);
    // PrintToString escapes carriage returns and NUL bytes, so the failing case can be recognised
    // in the output.
    EXPECT_EQ(got.lines, c.want) << ::testing::PrintToString(std::string(c.in));
    EXPECT_FALSE(got.too_long);
  }
}

TEST(SplitLines, LongestAllowedLineIsKept) {
  const std::string line(kMaxLineBytes, 'x');
  // The limit is tried on a line with a line feed and on one without.
  const SplitLinesResult got = SplitLines(line + "\n" + line);
  EXPECT_FALSE(got.too_long);
  EXPECT_EQ(got.lines, (Lines{line, line}));
}

TEST(SplitLines, OverlongLineStopsTheSplitAndKeepsEarlierLines) {
  // "after" must be missing from the result: the split does not skip the long line and go on.
  const std::string data = "first\nsecond\n" + std::string(kMaxLineBytes + 1, 'x') + "\nafter\n";
  const SplitLinesResult got = SplitLines(data);
  EXPECT_TRUE(got.too_long);
  EXPECT_EQ(got.lines, (Lines{"first", "second"}));
  EXPECT_TRUE(SplitLines(std::string(kMaxLineBytes + 1, 'x')).too_long);
}

}  // namespace
}  // namespace toolchains::file_tools
