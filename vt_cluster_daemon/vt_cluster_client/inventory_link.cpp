// The worker link's side of the inventory table sync: the handlers of the
// master's two kinds of check, and the thread that sends the answers.
//
// The handlers run on the link's receiving thread and do no database work:
// the active agents come from the state's short-lived cache, the
// comparison works on a copy, and table reads go to the state's answer
// pool. The row sending thread lives as long as the client (not one link):
// it takes answers from DBClientQueuePumpChan in order and puts their
// frames on WorkerClientChan, waiting for room while the link is down.
#include <fmt/format.h>

#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"
#include "vt_common/inventory_params.hpp"

namespace vt_cluster_client {
namespace {

constexpr std::string_view kPrefix = "TVTClusterClient:OutClientRequestHandle:";

}  // namespace

bool TVTClusterClient::AgentActiveHere(const std::string& agent_id) {
  auto active = VTState.ActiveAgentsCached();
  if (!active) {
    Log(0, fmt::format("{}error - Failed to get active agent list", kPrefix));
    return false;
  }
  if (active->contains(agent_id)) return true;
  VTState.DebugLog(
      "14", fmt::format("{}info - Agent {} not active. Bypassing sync...", kPrefix, agent_id));
  return false;
}

void TVTClusterClient::RouteTableCheck(const ReceivedInteraction& message) {
  auto check = vt_common::AgentTableTimeStampTransportParamsGet(message, VTState.MasterKey(), Log);
  if (!check) {
    Log(0, check.error().message());
    return;
  }
  if (!AgentActiveHere(check->AgentID)) return;
  VTState.CheckReceivedTimestamp(check->AgentID, check->TableName, check->TableTimeStamp);
}

void TVTClusterClient::RouteSCACheck(const ReceivedInteraction& message) {
  auto check = vt_common::AgentSCATimeStampTransportParamsGet(message, VTState.MasterKey(), Log);
  if (!check) {
    Log(0, check.error().message());
    return;
  }
  if (!AgentActiveHere(check->AgentID)) return;
  VTState.CheckReceivedSCATimestamps(
      check->AgentID, check->TimeStampMap.value_or(std::map<std::string, std::string>{}));
}

void TVTClusterClient::DBVelmorRowInfoQueuePump(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto wrapper = VTState.DBClientQueuePumpChan.pop_for(std::chrono::seconds(1), stop);
    if (wrapper) (void)VTState.DBRowInfoPumpSend(*wrapper, stop);
  }
}

}  // namespace vt_cluster_client
