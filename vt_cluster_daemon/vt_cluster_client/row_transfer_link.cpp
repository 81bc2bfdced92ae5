// "agent_row_transfer" from the master: a row of a table stored on the
// master, queued for this node's row writer with the master's address as
// its sender, waiting for room.
#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"
#include "vt_common/inventory_params.hpp"

namespace vt_cluster_client {

void TVTClusterClient::RouteAgentRowTransfer(const ReceivedInteraction& message) {
  auto row = vt_common::AgentRowInfoParamsGet(message, VTState.MasterKey(), Log);
  if (!row) {
    Log(0, "TVTClusterClient:OutClientRequestHandle:error - Failed to parse agent row info.");
    return;
  }
  const ConnPtr conn = CurrentConn();
  std::string sender = conn ? conn->RemoteIP() : ServerAddr;
  const size_t bytes = (*message.interaction.Data)[0].size();
  (void)VTState.DBQueueRow({std::move(sender), std::move(*row), bytes}, threads_.Token());
}

}  // namespace vt_cluster_client
