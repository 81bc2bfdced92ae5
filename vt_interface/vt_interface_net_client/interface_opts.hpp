// TVTInterfaceOpts: the operator tool's fixed settings. The program uses the
// defaults; tests point the root at a temporary directory, dial a test port
// and shorten the waits.
//
// Files, all under the root (vt_constants::TevraPaths):
//   vc-cluster/etc/.comms.key              the master key (read only)
//   vc-cluster/etc/.ssl/vt_cluster_server.crt   the only certificate the
//                                          node may present
//   vc-cluster/etc/.ssl/vt_cluster_client.crt / .key   the pair the tool
//                                          presents
// Plain value type.
#pragma once

#include <chrono>
#include <string>

#include "vt_common/operator_params.hpp"
#include "vt_common/vt_constants/paths.hpp"

namespace vt_interface_net_client {

inline constexpr const char* kServerCertFile = "vt_cluster_server.crt";
inline constexpr const char* kClientPairName = "vt_cluster_client";

struct TVTInterfaceOpts {
  vt_constants::TevraPaths Paths;
  std::string ServerAddr = "127.0.0.1";
  std::string DestinationPort = "31100";
  int ConnectAttempts = 3;
  std::chrono::milliseconds AttemptPause{std::chrono::seconds(3)};  // after each failed dial
  std::chrono::milliseconds DialTimeout{std::chrono::seconds(5)};   // TCP and TLS together
  std::chrono::milliseconds SenderDelay{std::chrono::seconds(1)};   // receiver first, then sender
  std::chrono::milliseconds WriteTimeout{std::chrono::seconds(5)};  // per request frame
  std::chrono::milliseconds ReadTimeout{std::chrono::seconds(10)};  // the wait for a reply
  // The flag of the status request; tests name one the node does not know.
  std::string StatusFlag{vt_common::kClusterStatusFlag};
};

}  // namespace vt_interface_net_client
