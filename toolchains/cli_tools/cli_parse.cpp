/*
 * Turns command-line arguments into flag and value pairs and renders such pairs as text. Each
 * argument is handled on its own: one without a match is logged and dropped, and the rest keep
 * their order. Of the two printed forms, the typed literal escapes its texts through QuoteText,
 * while the plain form leaves them raw.
 */
#include "toolchains/cli_tools/cli_parse.hpp"

#include <re2/re2.h>

#include "toolchains/base/go_format.hpp"

namespace toolchains::cli_tools {
namespace {

// The pattern is compiled on the first call and then shared, since the static is initialized once
// even with concurrent callers.
const RE2& ArgPattern() {
  static const RE2 pattern(R"re(--([a-zA-Z0-9_-]+)="(.*)")re");
  return pattern;
}

}  // namespace

std::vector<TCliArg> CLIParse(const std::vector<std::string>& args, const LogFn& log) {
  std::vector<TCliArg> parsed;
  if (args.size() <= 1) {
    log(0, "toolchains:CLIParse:err - No arguments provided.");
    return parsed;
  }
  const RE2& pattern = ArgPattern();
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty()) continue;
    if (!RE2::PartialMatch(arg, pattern)) {
      log(0, "toolchains:CLIParse:err - Failed to match regexp for arg: " + arg);
      continue;
    }
    // Both fields start as the whole argument because GlobalReplace edits its string in place and
    // leaves unmatched text standing.
    TCliArg parsed_arg{arg, arg};
    RE2::GlobalReplace(&parsed_arg.Flag, pattern, R"(\1)");
    RE2::GlobalReplace(&parsed_arg.Value, pattern, R"(\2)");
    parsed.push_back(std::move(parsed_arg));
  }
  return parsed;
}

std::string TypedLiteral(const std::vector<TCliArg>& args) {
  std::string out = "[]cli_tools.TCliArg{";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += "cli_tools.TCliArg{Flag:" + QuoteText(args[i].Flag) +
           ", Value:" + QuoteText(args[i].Value) + "}";
  }
  out += '}';
  return out;
}

std::string PlainForm(const std::vector<TCliArg>& args) {
  std::vector<std::string> items;
  items.reserve(args.size());
  for (const TCliArg& a : args) items.push_back("{" + a.Flag + " " + a.Value + "}");
  return PlainValue(items);
}

}  // namespace toolchains::cli_tools
