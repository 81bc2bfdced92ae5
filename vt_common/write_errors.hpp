// Which write failures mean only that the peer has gone away (or that this
// end closed the connection) and are therefore not logged by the writers:
// texts containing "broken pipe", "use of closed network connection",
// "connection reset by peer" or "EOF". Stateless; any thread.
#pragma once

#include <string_view>

namespace vt_common {

[[nodiscard]] inline bool IsPeerGoneWriteError(std::string_view text) {
  for (std::string_view word :
       {"broken pipe", "use of closed network connection", "connection reset by peer", "EOF"}) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace vt_common
