// The master's status view. A worker's key file report
// ("client_keys_digest") goes into the worker status book. The operator's
// status request ("cluster_status") is answered on the operator connection
// that sent it and on no other: by the master with its book and the count
// and digest of its own key file (taken under ClientKeysMux), by a worker
// with a reply that names its role, so the tool can say that the request
// runs on the master only. A request from any other connection is logged
// and dropped. The reply is written after every lock is released, with a
// deadline.
#include <fmt/format.h>

#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_common/client_keys_params.hpp"
#include "vt_common/operator_params.hpp"

namespace vt_cluster_server {
namespace {

using namespace std::chrono_literals;

constexpr auto kStatusWriteTimeout = 5s;
constexpr std::string_view kTag = "TVTClusterServer:RouteClusterStatus";

}  // namespace

void TVTClusterServer::RouteClusterStatus(const ConnPtr& conn, const ReceivedInteraction& message) {
  bool from_operator = false;
  {
    toolchains::MutexLock lock(&VTState.CLIClientMux);
    from_operator = VTState.CLIClient == conn;
  }
  if (!from_operator) {
    Log(0, fmt::format("{}:error - Status request from {} outside the operator port, dropped", kTag,
                       conn->RemoteAddr()));
    return;
  }
  if (auto asked = vt_common::ClusterStatusRequestGet(message, VTState.MasterKey(), Log); !asked) {
    Log(0, fmt::format("{}:error - Unreadable status request, dropped", kTag));
    return;
  }
  vt_common_typedef::TVTClusterStatus status{.Role = "worker", .Workers = {}};
  if (VTState.IsMaster()) {
    std::optional<vt_cluster_state::TVTKeysDigest> master_keys;
    {
      toolchains::MutexLock lock(&VTState.ClientKeysMux);
      if (auto keys = vt_cluster_state::KeysDigestOf(VTState.ClientKeysMap)) master_keys = *keys;
    }
    status = vt_cluster_state::MasterClusterStatus(VTState.WorkerStatus.Snapshot(), master_keys);
  }
  auto frame = vt_common::ClusterStatusReplyFrame(status, VTState.MasterKey());
  if (!frame) {
    Log(0, fmt::format("{}:error - Failed to seal the status reply: {}", kTag,
                       frame.error().message()));
    return;
  }
  if (auto written = conn->Write(*frame, toolchains::net::Deadline::After(kStatusWriteTimeout));
      !written) {
    Log(0, fmt::format("{}:error - Failed to send the status reply: {}", kTag,
                       written.error().message()));
    return;
  }
  Log(0, fmt::format("{}:info - Status of {} workers sent to the operator", kTag,
                     status.Workers.size()));
}

void TVTClusterServer::RouteClientKeysDigest(const ConnPtr& conn,
                                             const ReceivedInteraction& message) {
  auto keys = vt_common::ClientKeysDigestParamsGet(message, VTState.MasterKey());
  if (!keys) {
    Log(0, fmt::format("TVTClusterServer:RouteClientKeysDigest:error - Unreadable key file report "
                       "from {}: {}",
                       conn->RemoteAddr(), keys.error().message()));
    return;
  }
  VTState.WorkerStatus.KeysReported(conn->RemoteIP(), conn.get(),
                                    {keys->Entries, std::move(keys->Digest)});
}

}  // namespace vt_cluster_server
