// TVTClusterServerOpts: the listener side's fixed settings, set at Init.
// The programs use ForPaths(paths) unchanged; tests change the bind host,
// the ports ("0" picks a free port), the bounds and the time-outs.
// Plain value type.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "vt_common/vt_constants/paths.hpp"

namespace vt_cluster_server {

struct TVTClusterServerOpts {
  std::string SSLPath;                          // certificate directory, with the final "/"
  std::string SSLServer = "vt_cluster_server";  // base name of the listener's pair
  std::vector<std::string> SSLClient = {"vt_cluster_client"};  // pinned client certificate(s)
  std::string ClusterPort = "31000";
  std::string CLIPort = "31100";
  bool IsTLS = true;
  bool IsMutualTLS = true;  // peers must present the cluster client certificate
  bool UseACL = false;
  std::vector<std::string> ACL;

  // Where both listeners bind: every IPv4 address on a node.
  std::string ListenHost = "0.0.0.0";
  // How long an accepted peer may take to complete its TLS handshake before
  // the connection is dropped (bounds what a silent peer holds).
  std::chrono::milliseconds HandshakeTimeout{std::chrono::seconds(10)};
  // Connections in their handshake at once, per port: in total and from one
  // source address. More are closed as soon as they are accepted. With the
  // default descriptor limit of 1,024 both ports together stay far below it.
  size_t MaxHandshakes = 64;
  size_t MaxHandshakesPerSource = 8;
  // A cluster-port peer (other than on loopback) from which nothing has
  // arrived for this long is closed and unregistered: a generous bound on
  // what a peer that vanished without closing holds. A worker that is
  // closed re-dials.
  std::chrono::milliseconds ClusterIdleTimeout{std::chrono::minutes(30)};
  // The operator port's read deadline; an operator connection silent for
  // that long is closed.
  std::chrono::milliseconds CLIIdleTimeout{std::chrono::seconds(1800)};

  [[nodiscard]] static TVTClusterServerOpts ForPaths(const vt_constants::TevraPaths& paths) {
    TVTClusterServerOpts opts;
    opts.SSLPath = paths.SslDir();
    return opts;
  }
};

}  // namespace vt_cluster_server
