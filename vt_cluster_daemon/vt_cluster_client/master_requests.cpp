// The worker's handlers of the master's "malware_scan" and "debug"
// messages, and the scan report it sends back. They run in the link's
// receiver thread: the next message from the master is read only after the
// scans of a request have been started and its report queued or dropped.
#include <fmt/format.h>

#include <chrono>

#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/frame.hpp"
#include "vt_common/operator_params.hpp"

namespace vt_cluster_client {
namespace {

using namespace std::chrono_literals;
using vt_common_typedef::TVTMalwareScanResponse;

constexpr auto kWorkerClientChanWait = 10s;
constexpr auto kWaitSlice = 100ms;

std::string JoinLines(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += '\n';
    out += texts[i];
  }
  return out;
}

}  // namespace

TVTMalwareScanResponse ChooseMalwareScanReport(const vt_cluster_state::TVTMalwareScanOutcome& outcome) {
  if (outcome.Errors.empty()) return {"success", JoinLines(outcome.AgentIDs)};
  if (!outcome.Bypass) return {"errors", JoinLines(outcome.Errors)};
  return {"bypass", ""};
}

void TVTClusterClient::RouteMalwareScan(const ReceivedInteraction& message) {
  auto params = vt_common::WorkerMalwareScanParamsGet(message, VTState.MasterKey(), Log);
  if (!params) {
    Log(0,
        "TVTClusterClient:OutClientRequestHandle:error - Failed to get malware scan parameterc...");
    return;
  }
  const auto outcome = VTState.MalwareScan(params->Option, params->Name, params->Paths);
  OutClientMalwareScanResponseSend(ChooseMalwareScanReport(outcome));
}

void TVTClusterClient::OutClientMalwareScanResponseSend(const TVTMalwareScanResponse& response) {
  auto item = vt_common::MakeEncryptedItem(VTState.MasterKey(),
                                           vt_common_typedef::MarshalMalwareScanResponse(response));
  if (!item) {
    Log(0,
        "TVTClusterClient:OutClientMalwareScanResponseSend:error - Failed to aes encrypt "
        "marshalled response...");
    return;
  }
  const std::string frame = vt_common::EncodeInteraction(
      {"malscan_response", std::vector<std::string>{std::move(*item)}});
  const std::stop_token stop = threads_.Token();
  const auto deadline = std::chrono::steady_clock::now() + kWorkerClientChanWait;
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
    if (VTState.WorkerClientChan.push_for(frame, kWaitSlice)) return;
  }
  if (stop.stop_requested()) return;
  Log(0,
      "TVTClusterClient:OutClientMalwareScanResponseSend:error - Timeout sending to "
      "WorkerClientChan");
}

void TVTClusterClient::RouteDebug(const ReceivedInteraction& message) {
  auto level = vt_common::DebugModeParamsGet(message, VTState.MasterKey(), Log);
  if (!level) {
    Log(0, "TVTClusterClient:OutClientRequestHandle:error - Failed to parse debugging mode.");
    return;
  }
  VTState.SetDebugLevel(*level);
  Log(0, "TVTClusterClient:OutClientRequestHandle:info - Changed debugging level to: " + *level);
}

}  // namespace vt_cluster_client
