// A worker's link side of the two file syncs.
//
// Integrity-listed files: the report thread (one per link, SpawnLinkThread)
// ticks every Timings.IntegrityReportTick; each tick it lets the state
// check the transfers whose time has come (asking again for missing
// fragments, or dropping a transfer after its last round), and once per
// sync_integrity_files_min it queues one digest report per listed file.
// Fragments from the master are taken in the receiving thread; the request
// frames they lead to are queued after the state's lock is released.
//
// Shared configuration: announcements and fragments go to the state's
// configuration thread through its two queues (waiting for room).
#include <fmt/format.h>

#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"
#include "vt_common/file_sync_params.hpp"

namespace vt_cluster_client {
void TVTClusterClient::OutClientIntegrityHashChecker(std::stop_token stop) {
  auto& state = VTState;
  const auto period = state.ClusterDataInterval(vt_cluster_state::kSyncIntegrityFilesInterval);
  const std::chrono::seconds interval = period ? *period : std::chrono::seconds(120);
  auto noted = std::chrono::steady_clock::now();
  while (toolchains::SleepFor(stop, state.Timings.IntegrityReportTick)) {
    for (std::string& frame : state.CRCFileTimeResetCheck()) {
      (void)state.WorkerClientChan.push(std::move(frame), stop);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now <= noted + interval) continue;
    noted = now;
    for (std::string& frame : state.IntegrityReportFrames()) {
      (void)state.WorkerClientChan.push(std::move(frame), stop);
    }
  }
}

void TVTClusterClient::RouteFileFragment(const ReceivedInteraction& message) {
  auto fragment = vt_common::FileFragmentParamsGet(message, VTState.MasterKey(), Log);
  if (!fragment) {
    Log(0,
        "vt_cluster_client_typedef:OutClientRequestHandle: error - Failed to parse FileFragment "
        "struct.");
    Log(0, fragment.error().message());
    return;
  }
  for (std::string& frame : VTState.ProcessFileFragment(*fragment)) QueueFrame(std::move(frame));
}

void TVTClusterClient::RouteSharedConfigAnnouncement(const ReceivedInteraction& message) {
  auto hash = vt_common::AgentConfigHashParamsGet(message, VTState.MasterKey(), Log);
  if (!hash) {
    Log(0,
        "TVTClusterClient:OutClientRequestHandle:error - Failed to parse agent configuration hash "
        "file info.");
    return;
  }
  (void)VTState.SharedAgentConfigClientRequestChan.push(std::move(*hash), threads_.Token());
}

void TVTClusterClient::RouteSharedConfigFragment(const ReceivedInteraction& message) {
  auto fragment = vt_common::SharedConfigFileFragmentParamsGet(message, VTState.MasterKey(), Log);
  if (!fragment) {
    Log(0,
        "TVTClusterClient:OutClientRequestHandle:error - Failed to parse shared config "
        "fragment.");
    return;
  }
  (void)VTState.SharedAgentConfigFragmentChan.push(std::move(*fragment), threads_.Token());
}

}  // namespace vt_cluster_client
