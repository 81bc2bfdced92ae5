/*
 * Starts the cluster server on every node and, on a worker, the cluster client after it, both on
 * the same shared state; the first failure is logged and returned to the caller.
 */
#include "bin/vc_cluster/cluster_roles.hpp"

#include <memory>

#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"

namespace vc_cluster {

// The role objects run until the process ends; nothing stops or destroys them.
toolchains::Status StartClusterRoles(vt_cluster_state::TVTClusterState& state,
                                     const toolchains::LogFn& log) {
  auto server = vt_cluster_server::TVTClusterServer::Init(log, state);
  if (!server) {
    log(0, "vc-cluster:Failed to initialize cluster server");
    log(0, server.error().message());
    return std::unexpected(server.error());
  }
  (*server)->LaunchServerCoreThreads();
  static std::unique_ptr<vt_cluster_server::TVTClusterServer> running_server;
  // Moving the pointer leaves the object at its address, so the threads already launched are
  // unaffected.
  running_server = std::move(*server);

  // Any other node type, an empty one included, succeeds with the server alone.
  if (state.Config.ClusterSection().NodeType != "worker") return {};
  auto client = vt_cluster_client::TVTClusterClient::Init(log, state, state.Config);
  if (!client) {
    log(0, "vc-cluster:Failed to initialize cluster client");
    log(0, client.error().message());
    // The server is already running by now and keeps running after this error.
    return std::unexpected(client.error());
  }
  (*client)->LaunchClientCoreThreads();
  static std::unique_ptr<vt_cluster_client::TVTClusterClient> running_client;
  running_client = std::move(*client);
  return {};
}

}  // namespace vc_cluster
