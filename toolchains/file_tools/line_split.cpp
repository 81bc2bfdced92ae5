/*
 * Walks the input once and copies each line into the result, so the lines outlive the buffer they
 * came from.
 */
#include "toolchains/file_tools/line_split.hpp"

namespace toolchains::file_tools {

SplitLinesResult SplitLines(std::string_view data) {
  SplitLinesResult result;
  size_t start = 0;
  while (start < data.size()) {
    const size_t lf = data.find('\n', start);
    const bool terminated = lf != std::string_view::npos;
    std::string_view line = data.substr(start, terminated ? lf - start : std::string_view::npos);
    // Measured before the carriage return is dropped, so 65536 bytes followed by "\r\n" are
    // already too long.
    if (line.size() > kMaxLineBytes) {
      result.too_long = true;
      break;
    }
    if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    result.lines.emplace_back(line);
    if (!terminated) break;
    start = lf + 1;
  }
  return result;
}

}  // namespace toolchains::file_tools
