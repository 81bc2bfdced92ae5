// The master's handlers of the operator's requests and of the workers'
// scan reports: "malscan_all", "malscan_group", "malscan_agent" start a
// scan on every worker, "malscan_response" is written to the log, "debug"
// sets the level here and sends it to every worker. The dispatcher routes
// these flags here on a master only. Nothing is answered on the sending
// connection. Both broadcasts are one round of the state's SendToWorkers:
// WorkerClientMux is held only while the registry is copied, and the
// handler returns within Timings.BroadcastRound however many workers stall.
#include <fmt/format.h>

#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/frame.hpp"
#include "vt_common/operator_params.hpp"

namespace vt_cluster_server {
namespace {

using vt_common_typedef::TVTMalwareScanResponse;

// Each line of `text` (split at "\n"; an empty text is one empty line).
void LogEachLine(const toolchains::LogFn& log, std::string_view text) {
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    log(0,
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

}  // namespace

void TVTClusterServer::RouteMalscanAll(const ConnPtr& /*conn*/,
                                       const ReceivedInteraction& message) {
  auto paths = vt_common::MalwareScanAllParamsGet(message, VTState.MasterKey(), Log);
  if (!paths) {
    Log(0, "TVTClusterServer:BranchRequestHandle:error - Failed to parse malscan_all paths.");
    return;
  }
  VTState.MalwareScanBroadcast("all", *paths, "none");
}

void TVTClusterServer::RouteMalscanGroup(const ConnPtr& /*conn*/,
                                         const ReceivedInteraction& message) {
  BroadcastScanTarget("group", message);
}

void TVTClusterServer::RouteMalscanAgent(const ConnPtr& /*conn*/,
                                         const ReceivedInteraction& message) {
  BroadcastScanTarget("agent", message);
}

void TVTClusterServer::BroadcastScanTarget(std::string_view option,
                                           const ReceivedInteraction& message) {
  auto target = vt_common::MalwareScanAgentAndGroupParamsGet(message, VTState.MasterKey(), Log);
  if (!target) {
    Log(0, fmt::format("TVTClusterServer:BranchRequestHandle:error - Failed to parse malscan_{} "
                       "paths.",
                       option));
    return;
  }
  VTState.MalwareScanBroadcast(option, target->Paths, target->Name);
}

void TVTClusterServer::RouteMalscanResponse(const ConnPtr& conn,
                                            const ReceivedInteraction& message) {
  auto response = vt_common::MalwareResponseParamsGet(message, VTState.MasterKey(), Log);
  if (!response) {
    Log(0,
        "TVTClusterServer:BranchRequestHandle:error - Failed to parse malscan_response from worker "
        "node...");
    return;
  }
  constexpr std::string_view kInfo = "TVTClusterServer:BranchRequestHandle:info - Cluster node:";
  const std::string peer = conn->RemoteAddr();
  if (response->ResponseType == "errors") {
    Log(0, fmt::format("{}{} , reported the following errors during malwarescan:", kInfo, peer));
    LogEachLine(Log, response->Data);
  } else if (response->ResponseType == "success") {
    Log(0, fmt::format("{}{} , reported a succesful scan for agent ids:", kInfo, peer));
    LogEachLine(Log, response->Data);
  } else if (response->ResponseType == "bypass") {
    Log(0, fmt::format("{}{} , reported scan bypass, no listed agents connected.", kInfo, peer));
  } else {
    Log(0, fmt::format("TVTClusterServer:BranchRequestHandle:error - Cluster node sent unknown "
                       "response: {}",
                       response->ResponseType));
  }
}

void TVTClusterServer::RouteDebug(const ConnPtr& /*conn*/, const ReceivedInteraction& message) {
  auto level = vt_common::DebugModeParamsGet(message, VTState.MasterKey(), Log);
  if (!level) {
    Log(0, "TVTClusterServer:BranchRequestHandle:error - Failed to parse debugging mode.");
    return;
  }
  VTState.SetDebugLevel(*level);
  Log(0, "TVTClusterServer:BranchRequestHandle:info - Changed debugging level to: " + *level);
  if (auto sent = BroadcastDebugModeUpdate(*level); !sent) Log(0, sent.error().message());
}

toolchains::Status TVTClusterServer::BroadcastDebugModeUpdate(const std::string& level) {
  auto item = vt_common::MakeEncryptedItem(VTState.MasterKey(), level);
  if (!item) {
    return toolchains::Fail(
        "TVTClusterServer:BroadcastDebugModeUpdate:error - Failed to encrypt data to AES");
  }
  const std::string frame =
      vt_common::EncodeInteraction({"debug", std::vector<std::string>{std::move(*item)}});
  for (const auto& sent :
       VTState.SendToWorkers({&frame, 1}, vt_cluster_state::TVTWorkerSet::kAll)) {
    if (!sent.Failure) continue;
    if (toolchains::net::IsTimeout(*sent.Failure)) {
      Log(0, "TVTClusterServer:BroadcastDebugModeUpdate:error - Timeout sending to WriteChan");
    } else if (!toolchains::net::IsStreamEnd(*sent.Failure)) {
      Log(0, fmt::format("TVTClusterServer:BroadcastDebugModeUpdate:error - Failed to transmit "
                         "data to {}: {}",
                         sent.Addr, sent.Failure->message()));
    }
  }
  return {};
}

}  // namespace vt_cluster_server
