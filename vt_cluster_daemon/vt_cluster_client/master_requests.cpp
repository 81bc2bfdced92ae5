// The worker's handlers of the master's "malware_scan" and "debug"
// messages, and the scan report it sends back. They run in the link's
// receiver thread. A scan request is only handed to the state's scan
// thread (MalwareScanSubmit), so the next message from the master is read
// at once; the report is queued from the scan thread when the scans of the
// request have ended, one report per request. The report goes through the
// state alone (WorkerClientChan), so it is sent on whichever link is up
// then, also after this link has dropped.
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

constexpr auto kWaitSlice = 100ms;

std::string JoinLines(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += '\n';
    out += texts[i];
  }
  return out;
}

// Queues a report frame on WorkerClientChan, waiting at most
// Timings.QueueRoomWait for room.
void QueueMalwareScanReport(vt_cluster_state::TVTClusterState& state, const toolchains::LogFn& log,
                            const std::stop_token& stop, const TVTMalwareScanResponse& response) {
  auto item = vt_common::MakeEncryptedItem(state.MasterKey(),
                                           vt_common_typedef::MarshalMalwareScanResponse(response));
  if (!item) {
    log(0,
        "TVTClusterClient:OutClientMalwareScanResponseSend:error - Failed to aes encrypt "
        "marshalled response...");
    return;
  }
  const std::string frame = vt_common::EncodeInteraction(
      {"malscan_response", std::vector<std::string>{std::move(*item)}});
  const auto deadline = std::chrono::steady_clock::now() + state.Timings.QueueRoomWait;
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
    if (state.WorkerClientChan.push_for(frame, kWaitSlice)) return;
  }
  if (stop.stop_requested()) return;
  log(0,
      "TVTClusterClient:OutClientMalwareScanResponseSend:error - Timeout sending to "
      "WorkerClientChan");
}

}  // namespace

TVTMalwareScanResponse ChooseMalwareScanReport(
    const vt_cluster_state::TVTMalwareScanOutcome& outcome) {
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
  vt_cluster_state::TVTClusterState& state = VTState;
  const bool queued = state.MalwareScanSubmit(
      std::move(params->Option), std::move(params->Name), std::move(params->Paths),
      [&state](const vt_cluster_state::TVTMalwareScanOutcome& outcome) {
        QueueMalwareScanReport(state, state.Log, state.Threads.Token(),
                               ChooseMalwareScanReport(outcome));
      });
  if (queued) return;
  const std::string refused =
      "TVTClusterClient:OutClientRequestHandle:error - Too many malware scan requests waiting; "
      "request refused.";
  Log(0, refused);
  OutClientMalwareScanResponseSend({"errors", refused});
}

void TVTClusterClient::OutClientMalwareScanResponseSend(const TVTMalwareScanResponse& response) {
  QueueMalwareScanReport(VTState, Log, threads_.Token(), response);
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
