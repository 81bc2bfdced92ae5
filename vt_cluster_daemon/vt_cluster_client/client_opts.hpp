// TVTClusterClientOpts: the worker link's fixed settings. The programs use
// the defaults; tests shorten the dialling and its back-off and may give the received master
// key file to another owner.
//
// Files the link uses, all in the node's certificate directory
// (TevraPaths::SslDir(), /var/tevra/vc-cluster/etc/.ssl/):
//   vt_cluster_client.crt / .key  the cluster client pair the link presents
//                                 (the master's pair, copied to the worker)
//   master_server.crt             the worker's trusted copy of the master's
//                                 vt_cluster_server.crt; the master's
//                                 certificate must verify against it
// An operator provisions a worker by copying these three files from the
// master before the worker's first start (bits 0600, directory 0700).
// Plain value type.
#pragma once

#include <chrono>
#include <string>

namespace vt_cluster_client {

inline constexpr const char* kClientPairName = "vt_cluster_client";
inline constexpr const char* kMasterServerCertFile = "master_server.crt";

struct TVTClusterClientOpts {
  int ConnectAttempts = 100;  // dials per run of the connection handler
  std::chrono::milliseconds AttemptPause{std::chrono::seconds(3)};  // after each failed dial
  std::chrono::milliseconds DialTimeout{std::chrono::seconds(5)};
  // Re-dialling after a link that dropped before it lasted RedialResetAfter:
  // a pause of RedialBackoffMin, doubling per such link up to
  // RedialBackoffMax, shortened by up to a quarter at random.
  std::chrono::milliseconds RedialBackoffMin{std::chrono::seconds(1)};
  std::chrono::milliseconds RedialBackoffMax{std::chrono::seconds(30)};
  std::chrono::milliseconds RedialResetAfter{std::chrono::minutes(1)};
  // Owner given to the master key file that the exchange writes.
  std::string KeyFileUser = "tevra";
  std::string KeyFileGroup = "tevra";
};

}  // namespace vt_cluster_client
