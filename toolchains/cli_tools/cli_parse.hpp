// The operator tool's argument parser. Each argument of the form
// --name="value" (the double quotes are part of the argument as the program
// receives it) becomes one TCliArg. The pattern --([a-zA-Z0-9_-]+)="(.*)"
// is applied to the whole argument and every match is replaced: by the name
// to form Flag, by the text between the quotes (up to the last quote) to
// form Value; text around the match stays in both. So --a="b"c gives Flag
// "ac" and Value "bc", and --a="x"y" gives Value x"y.
//
// Also the two printed forms of an argument list used in the tool's log:
// the typed literal ("%#v") and the plain form ("%v").
// Stateless; any thread.
#pragma once

#include <string>
#include <vector>

#include "toolchains/base/log_fn.hpp"

namespace toolchains::cli_tools {

struct TCliArg {
  std::string Flag;   // the request's flag
  std::string Value;  // the request's payload before encryption
  bool operator==(const TCliArg&) const = default;
};

// `args` is the whole command line, program name first. Logs through `log`
// (event id 0) "toolchains:CLIParse:err - No arguments provided." when there
// is nothing after the program name, and
// "toolchains:CLIParse:err - Failed to match regexp for arg: <arg>" for each
// non-empty argument that does not match (it is skipped; an empty argument
// is skipped silently).
[[nodiscard]] std::vector<TCliArg> CLIParse(const std::vector<std::string>& args,
                                            const LogFn& log);

// []cli_tools.TCliArg{cli_tools.TCliArg{Flag:"debug", Value:"2"}, ...}
// with Go-style quoting of the texts.
[[nodiscard]] std::string TypedLiteral(const std::vector<TCliArg>& args);

// [{debug 2} {x y}]
[[nodiscard]] std::string PlainForm(const std::vector<TCliArg>& args);

}  // namespace toolchains::cli_tools
