#include "vt_relay_daemon/vt_relay_unix_socket_server/alert_line.hpp"

#include <re2/re2.h>

namespace vt_relay_unix_socket_server {
namespace {

constexpr std::string_view kAlertPrefix = "--json_data:";
constexpr std::string_view kAlertName = "json_data";

// Latin-1 makes "." match every byte but "\n", so text that is not valid
// UTF-8 is taken whole, as for valid text.
const RE2& AlertLinePattern() {
  static const RE2 pattern("--([a-zA-Z0-9_-]+):(.*)$", RE2::Latin1);
  return pattern;
}

}  // namespace

std::optional<std::string_view> AlertTextOf(std::string_view line) {
  if (line.starts_with(kAlertPrefix)) return line.substr(kAlertPrefix.size());
  re2::StringPiece name;
  re2::StringPiece text;
  if (!RE2::PartialMatch(line, AlertLinePattern(), &name, &text)) return std::nullopt;
  if (std::string_view(name.data(), name.size()) != kAlertName) return std::nullopt;
  return std::string_view(text.data(), text.size());
}

}  // namespace vt_relay_unix_socket_server
