// The relay's line splitter and alert-line reader. The input is chunked
// (fuzz_input.hpp) as reads from the manager's connection; the splitter
// keeps at most 256 unfinished bytes, so its overflow path is reached.
//
// The lines handed out must be, in order, the non-empty lines of the whole
// stream, all of them when no overflow was reported and some of them (the
// dropped ones missing) when one was. The alert text of each line must be
// what the alert-line pattern gives on its own.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "vt_relay_daemon/vt_relay_unix_socket_server/alert_line.hpp"
#include "vt_relay_daemon/vt_relay_unix_socket_server/line_splitter.hpp"

namespace {

std::vector<std::string> StreamLines(const std::vector<std::string_view>& chunks) {
  std::string stream;
  for (std::string_view c : chunks) stream.append(c);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos <= stream.size()) {
    size_t end = stream.find('\n', pos);
    if (end == std::string::npos) end = stream.size();
    if (end > pos) lines.push_back(stream.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

std::optional<std::string> AlertByPattern(std::string_view line) {
  static const RE2 pattern("--([a-zA-Z0-9_-]+):(.*)$", RE2::Latin1);
  std::string name, text;
  if (!RE2::PartialMatch(line, pattern, &name, &text) || name != "json_data") return std::nullopt;
  return text;
}

bool IsSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  size_t j = 0;
  for (const std::string& line : part) {
    while (j < whole.size() && whole[j] != line) ++j;
    if (j == whole.size()) return false;
    ++j;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto chunks = vt_fuzz::Chunks(vt_fuzz::AsText(data, size), 8192);
  vt_relay_unix_socket_server::TVTLineSplitter splitter(256);
  std::vector<std::string> seen;
  auto on_line = [&](std::string_view line) {
    if (line.empty() || line.find('\n') != std::string_view::npos) __builtin_trap();
    const auto text = vt_relay_unix_socket_server::AlertTextOf(line);
    const auto expected = AlertByPattern(line);
    if (text.has_value() != expected.has_value() || (text && *text != *expected)) __builtin_trap();
    seen.emplace_back(line);
  };
  bool dropped = false;
  for (std::string_view chunk : chunks) dropped = splitter.Feed(chunk, on_line) || dropped;
  splitter.Finish(on_line);
  const auto whole = StreamLines(chunks);
  if (dropped ? !IsSubsequence(seen, whole) : seen != whole) __builtin_trap();
  return 0;
}
