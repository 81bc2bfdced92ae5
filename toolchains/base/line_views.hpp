// ForEachLine: walks text held in memory line by line without copying.
// A line feed ends a line and is not part of it; a last line without one
// counts; a final line feed adds no empty line; empty lines in between are
// handed on. Carriage returns are left to the caller. (For command output
// and files read as owned lines with a length bound, see
// file_tools/line_split.hpp.)
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace toolchains {

template <typename Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    fn(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
}

}  // namespace toolchains
