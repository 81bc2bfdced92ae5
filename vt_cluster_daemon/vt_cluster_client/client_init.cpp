// Start and stop of the worker link.
#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"

namespace vt_cluster_client {

// Private, so objects come from Init. ServerAddr and DestinationPort start empty and no thread
// runs yet.
TVTClusterClient::TVTClusterClient(toolchains::LogFn log, vt_cluster_state::TVTClusterState& state,
                                   TVTClusterClientOpts opts)
    : VTState(state), Log(std::move(log)), Opts(std::move(opts)) {}

TVTClusterClient::~TVTClusterClient() { Stop(); }

// The node type must match "worker" or "master" exactly, case included. On an error return the
// half-built client is destroyed, and its Stop finds no connection or thread.
toolchains::Result<std::unique_ptr<TVTClusterClient>> TVTClusterClient::Init(
    toolchains::LogFn log, vt_cluster_state::TVTClusterState& state,
    const vt_tevra::TVTevraConfig& config, TVTClusterClientOpts opts) {
  std::unique_ptr<TVTClusterClient> c(new TVTClusterClient(std::move(log), state, std::move(opts)));
  const vt_tevra::TVTevraConfigCluster cluster = config.ClusterSection();
  if (cluster.NodeType == "worker") {
    c->Log(0, "vt_cluster_client_typedef:TVTClusterClient:Init - Initializing client worker...");
    if (cluster.MasterIP.empty()) {
      return toolchains::Fail(
          "vt_cluster_client_typedef:TVTClusterClient:Init:error - <master_ip> not set in tevra "
          "cluster configuration.");
    }
    if (cluster.ClientDestPort.empty()) {
      return toolchains::Fail(
          "vt_cluster_client_typedef:TVTClusterClient:Init:error - <client_dst_port> not set in "
          "tevra cluster configuration.");
    }
    c->ServerAddr = cluster.MasterIP;
    // Kept as text: DialMaster parses it on each dial, so a malformed port passes here and uses up
    // the connect attempts instead.
    c->DestinationPort = cluster.ClientDestPort;
    return c;
  }
  if (cluster.NodeType == "master") {
    c->Log(0,
           "vt_cluster_client_typedef:TVTClusterClient:Init - Master Node detected. Skipping...");
    return c;
  }
  return toolchains::Fail(
      "vt_cluster_client_typedef:TVTClusterClient:Init:error - Failed to determine Node type. Must "
      "select 'worker' or 'master' for <node_type> tag in cluster configuration");
}

// Passing false makes the first run dial without RedialPause.
void TVTClusterClient::LaunchClientCoreThreads() {
  if (ServerAddr.empty()) return;  // a master's link is never started
  (void)threads_.Spawn([this](std::stop_token st) { OutClientConnectionHandlerStart(st, false); });
  (void)threads_.Spawn([this](std::stop_token st) { DBVelmorRowInfoQueuePump(st); });
}

// Returns a shared copy, so the caller can use the connection outside the lock even if a reconnect
// replaces Conn.
ConnPtr TVTClusterClient::CurrentConn() {
  toolchains::MutexLock lock(&conn_mu_);
  return Conn;
}

void TVTClusterClient::Stop() {
  // Comes before the close, so a dial finishing now sees the stop and closes its own connection.
  threads_.RequestStop();
  // Null on a master or before the first link. Closing precedes the join so that threads waiting
  // on the connection can end.
  if (ConnPtr conn = CurrentConn()) conn->Close();
  threads_.JoinAll();
}

}  // namespace vt_cluster_client
