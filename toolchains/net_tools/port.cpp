/*
 * Turns decimal text into a 16-bit port, or into an error quoting the text.
 */
#include "toolchains/net_tools/port.hpp"

#include <charconv>
#include <string>

namespace toolchains::net {

Result<uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // ptr != end rejects trailing characters: "80x" parses as 80 but stops before the x.
  if (text.empty() || ec != std::errc() || ptr != end || value > 65535) {
    return Fail("invalid port \"" + std::string(text) + "\"");
  }
  return static_cast<uint16_t>(value);
}

}  // namespace toolchains::net
