/*
 * Checks the parser's pairs together with its log lines, then the two printed forms. Each parse
 * gets a fresh collector, so a log expectation covers that call alone.
 */
#include "toolchains/cli_tools/cli_parse.hpp"

#include <gtest/gtest.h>

namespace toolchains::cli_tools {
namespace {

using Args = std::vector<TCliArg>;

// Collects what the parser logs.
struct LogCollector {
  std::vector<std::pair<int, std::string>> lines;
  // The callback holds a pointer to this collector, so the collector must stay alive and in place
  // while the callback is in use. The text is copied because a string_view does not own its
  // characters.
  LogFn Fn() {
    return [this](int id, std::string_view text) { lines.emplace_back(id, std::string(text)); };
  }
};

TEST(CLIParse, ArgumentsBecomeFlagAndValueInOrder) {
  LogCollector log;
  // Colons, bars and slashes need no escaping inside the quotes, and an empty pair of quotes still
  // matches and gives an empty value.
  const Args got = CLIParse({"vc-interface", R"(--malscan_agent="001:/tmp|/home")",
                             R"(--debug="2")", R"(--x-y_Z9="")"},
                            log.Fn());
  EXPECT_EQ(got, (Args{{"malscan_agent", "001:/tmp|/home"}, {"debug", "2"}, {"x-y_Z9", ""}}));
  EXPECT_TRUE(log.lines.empty());
}

// In the third case the match is --a="v", so "pre" and "post" stay around "a" in the flag and
// around "v" in the value. The last case has two matches, and the line feed between them stays in
// both fields.
TEST(CLIParse, EveryMatchIsReplacedAndSurroundingTextStays) {
  const struct {
    std::string arg;
    TCliArg want;
  } cases[] = {
      {R"(--a="b"c)", {"ac", "bc"}},
      {R"(--a="x"y")", {"a", R"(x"y)"}},
      {R"(pre--a="v"post)", {"preapost", "prevpost"}},
      {R"(--a="b" --c="d")", {"a", R"(b" --c="d)"}},  // greedy: up to the last quote
      {"--a=\"1\"\n--b=\"2\"", {"a\nb", "1\n2"}},      // '.' stops at a line feed
  };
  for (const auto& c : cases) {
    LogCollector log;
    EXPECT_EQ(CLIParse({"prog", c.arg}, log.Fn()), Args{c.want}) << c.arg;
    EXPECT_TRUE(log.lines.empty());
  }
}

TEST(CLIParse, UnmatchedArgumentsAreLoggedAndSkipped) {
  LogCollector log;
  // The first argument has no quotes. In the last one a blank follows "--bad" where the pattern
  // needs an equals sign, and "name" has no dashes of its own. The empty argument leaves no log
  // line.
  const Args got = CLIParse({"prog", "--debug=1", "", R"(--ok="1")", "--bad name=\"x\""}, log.Fn());
  EXPECT_EQ(got, (Args{{"ok", "1"}}));
  EXPECT_EQ(log.lines,
            (std::vector<std::pair<int, std::string>>{
                {0, "toolchains:CLIParse:err - Failed to match regexp for arg: --debug=1"},
                {0, "toolchains:CLIParse:err - Failed to match regexp for arg: --bad name=\"x\""},
            }));
}

TEST(CLIParse, NothingAfterTheProgramNameIsLogged) {
  // Covers a lone program name and a wholly empty list, which take the same early return.
  for (const std::vector<std::string>& argv : {std::vector<std::string>{"vc-interface"},
                                               std::vector<std::string>{}}) {
    LogCollector log;
    EXPECT_TRUE(CLIParse(argv, log.Fn()).empty());
    EXPECT_EQ(log.lines, (std::vector<std::pair<int, std::string>>{
                             {0, "toolchains:CLIParse:err - No arguments provided."}}));
  }
  // An argument is present here but does not match, so the result is empty too, by way of the loop
  // and its one log line per mismatch.
  LogCollector log;
  EXPECT_TRUE(CLIParse({"vc-interface", "--debug=1"}, log.Fn()).empty());
  EXPECT_EQ(log.lines.size(), 1u);
}

TEST(CliArgForms, TypedLiteralQuotesTheTexts) {
  EXPECT_EQ(TypedLiteral({{"debug", "2"}}),
            R"([]cli_tools.TCliArg{cli_tools.TCliArg{Flag:"debug", Value:"2"}})");
  // The quote and the backslash in the first value each gain a backslash, and the line feed in the
  // second becomes the two characters \n.
  EXPECT_EQ(TypedLiteral({{"a", "x\"y\\"}, {"b", "1\n2"}}),
            R"([]cli_tools.TCliArg{cli_tools.TCliArg{Flag:"a", Value:"x\"y\\"}, )"
            R"(cli_tools.TCliArg{Flag:"b", Value:"1\n2"}})");
  EXPECT_EQ(TypedLiteral({}), "[]cli_tools.TCliArg{}");
}

TEST(CliArgForms, PlainFormListsNameAndValueInBraces) {
  EXPECT_EQ(PlainForm({{"debug", "2"}, {"x", "y"}}), "[{debug 2} {x y}]");
  // The bar and the slashes pass through, as this form escapes nothing.
  EXPECT_EQ(PlainForm({{"malscan_all", "/tmp|/home"}}), "[{malscan_all /tmp|/home}]");
  EXPECT_EQ(PlainForm({}), "[]");
}

}  // namespace
}  // namespace toolchains::cli_tools
