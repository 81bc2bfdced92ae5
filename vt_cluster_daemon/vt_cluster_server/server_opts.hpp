// TVTClusterServerOpts: the listener side's fixed settings, set at Init.
// The programs use ForPaths(paths) unchanged; tests change the bind host,
// the ports ("0" picks a free port) and the handshake time-out.
// Plain value type.
#pragma once

#include <chrono>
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
  std::chrono::milliseconds HandshakeTimeout{std::chrono::seconds(30)};

  [[nodiscard]] static TVTClusterServerOpts ForPaths(const vt_constants::TevraPaths& paths) {
    TVTClusterServerOpts opts;
    opts.SSLPath = paths.SslDir();
    return opts;
  }
};

}  // namespace vt_cluster_server
