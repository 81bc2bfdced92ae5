// "agent_group_updates" from the master: the groups are read from the
// sealed item and applied on this host by the state (group files and the
// global database rows, vt_cluster_state/agent_group_apply.cpp), in the
// link's receiving thread, one message after another.
#include <fmt/format.h>

#include "toolchains/base/go_format.hpp"
#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"
#include "vt_common/agent_group_params.hpp"

namespace vt_cluster_client {

void TVTClusterClient::RouteAgentGroupUpdates(const ReceivedInteraction& message) {
  auto updates = vt_common::AgentGroupUpdatesParamsGet(message, VTState.MasterKey(), Log);
  if (!updates) {
    Log(0, fmt::format("TVTClusterClient:OutClientRequestHandle:error - Failed to parse agent "
                       "group updates: {}",
                       updates.error().message()));
    return;
  }
  Log(0, "TVTClusterClient:OutClientRequestHandle:info - Received agent group updates: " +
             toolchains::PlainMap(*updates));
  (void)ProcessAgentGroupUpdates(*updates);
}

toolchains::Status TVTClusterClient::ProcessAgentGroupUpdates(
    const vt_cluster_state::TVTAgentGroupMap& updates) {
  VTState.ApplyAgentGroupUpdates(updates);
  return {};
}

}  // namespace vt_cluster_client
