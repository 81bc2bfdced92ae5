// The four signals that end one run of the operator tool, and the line the
// main thread logs for each. The first one raised decides the end.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace vt_interface_net_client {

enum class TVTQueryEnd : uint8_t {
  kScanExit,     // the last scan request to all agents or a group was written
  kTimeout,      // no connection, a failed write, or no reply within the deadline
  kClose,        // the node closed the connection, a reply was handled, or a local failure
  kTermination,  // SIGINT or SIGTERM
};

[[nodiscard]] constexpr std::string_view QueryEndLine(TVTQueryEnd end) {
  switch (end) {
    case TVTQueryEnd::kScanExit:
      return "vc-interface:Malscan exit signal received. stopping query.";
    case TVTQueryEnd::kTimeout:
      return "vc-interface:Timeout signal received. stopping query.";
    case TVTQueryEnd::kClose:
      return "vc-interface:Close signal received. stopping query.";
    case TVTQueryEnd::kTermination:
      return "vc-interface:Termination signal received. Shutting stopping query.";
  }
  return {};
}

}  // namespace vt_interface_net_client
