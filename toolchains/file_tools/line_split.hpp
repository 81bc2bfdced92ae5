// Splitting bytes into lines, the one rule used for command output and for
// files read as lines:
//   - a line feed ends a line; a carriage return right before it is dropped;
//   - a last line without a line feed counts as a line; a final line feed
//     adds no empty line; empty lines in between are kept;
//   - a line longer than kMaxLineBytes (not counting its line feed) stops
//     the split: the lines before it are returned and `too_long` is set.
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace toolchains::file_tools {

inline constexpr size_t kMaxLineBytes = 65536;

struct SplitLinesResult {
  std::vector<std::string> lines;
  bool too_long = false;
};

[[nodiscard]] SplitLinesResult SplitLines(std::string_view data);

}  // namespace toolchains::file_tools
