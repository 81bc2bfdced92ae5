// The master's side of the integrity-listed files: a worker's digest
// report is compared with the digest of the last hasher pass; a file that
// differs is sent back in fragments, and a fragment request is answered
// with that one fragment. The frames are built under IntegrityMux from the
// bytes that pass took its digest of, and queued on WriteChan after the
// lock is released, so a full queue holds up this worker's receiving
// thread only.
#include <fmt/format.h>

#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_common/file_sync_params.hpp"

namespace vt_cluster_server {

void TVTClusterServer::QueueFrames(const ConnPtr& conn, std::vector<std::string> frames,
                                   std::string_view timeout_line) {
  for (std::string& frame : frames) {
    if (!QueueFrame(conn, std::move(frame))) {
      Log(0, timeout_line);
      return;
    }
  }
}

void TVTClusterServer::RouteIntegrityReport(const ConnPtr& conn,
                                            const ReceivedInteraction& message) {
  auto report = vt_common::IntegrityHashParamsGet(message, VTState.MasterKey(), Log);
  if (!report) {
    Log(0, "TVTClusterServer:BranchRequestHandle:error - Failed to parse integrity list params: " +
               report.error().message());
    return;
  }
  BranchIntegrityFilesSync(conn, report->Path, report->Hash);
}

void TVTClusterServer::BranchIntegrityFilesSync(const ConnPtr& conn, const std::string& path,
                                                const std::string& digest) {
  constexpr std::string_view kTag = "vt_cluster_server_typedef:BranchIntegrityFilesSync:error - ";
  toolchains::Result<std::vector<std::string>> frames;
  {
    auto& state = VTState;
    toolchains::MutexLock lock(&state.IntegrityMux);
    if (digest.empty()) {
      Log(0, fmt::format("{}Empty condition detected", kTag));
      return;
    }
    const auto stored = state.IntegrityHashMap.find(path);
    if (stored == state.IntegrityHashMap.end()) {
      Log(0, fmt::format("{}Unknown file hash sent from client: {}", kTag, path));
      return;
    }
    const bool in_step = stored->second == digest;
    state.WorkerStatus.IntegrityReported(conn->RemoteIP(), conn.get(), path, in_step, state.Now());
    if (in_step) return;
    frames = state.IntegrityFileFrames(path, std::nullopt);
  }
  if (!frames) {
    Log(0, frames.error().message());
    return;
  }
  QueueFrames(conn, std::move(*frames),
              "TVTClusterServer:BranchClientUpdateFileReq:error - Timeout sending to WriteChan");
}

void TVTClusterServer::RouteCRCFragmentRequest(const ConnPtr& conn,
                                               const ReceivedInteraction& message) {
  auto request = vt_common::CRCFragmentParamsGet(message, VTState.MasterKey(), Log);
  if (!request) {
    Log(0, "TVTClusterServer:BranchRequestHandle:error - Failed to parse CRC Fragment params: " +
               request.error().message());
    return;
  }
  SendCRCFragment(conn, request->Path, request->FragmentNum);
}

void TVTClusterServer::SendCRCFragment(const ConnPtr& conn, const std::string& path,
                                       const std::string& number) {
  toolchains::Result<std::vector<std::string>> frames;
  {
    auto& state = VTState;
    toolchains::MutexLock lock(&state.IntegrityMux);
    if (!state.IntegrityHashMap.contains(path)) {
      Log(0, "TVTClusterServer:SendCRCFragment:error - Failed to read file path: " + path);
      return;
    }
    frames = state.IntegrityFileFrames(path, number);
  }
  if (!frames) {
    Log(0, frames.error().message());
    return;
  }
  QueueFrames(conn, std::move(*frames),
              "TVTClusterServer:SendCRCFragment:error - Timeout sending to WriteChan");
}

}  // namespace vt_cluster_server
