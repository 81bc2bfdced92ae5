// The master's side of the shared configuration sync: the announcer, which
// sends one "master_config_hash_file" frame per file of each new map to
// every worker (frames built without any lock, one round of SendToWorkers
// with Timings.SharedConfigAnnounceDeadline, so a worker that stops reading
// holds up no one), and the answer to a worker's request for one file.
#include <fmt/format.h>

#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/file_sync_params.hpp"
#include "vt_common/frame.hpp"

namespace vt_cluster_server {
namespace {

constexpr std::string_view kAnnounceTag = "TVTClusterServer:BroadcastAgentSharedConfigs:error - ";

}  // namespace

void TVTClusterServer::BroadcastAgentSharedConfigs(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto map = VTState.SharedAgentConfigBroadcastChan.pop(stop);
    if (!map) return;
    const std::string key = VTState.MasterKey();
    std::vector<std::string> frames;
    std::string scratch;
    for (const auto& [dir_key, files] : *map) {
      for (const auto& [name, digest] : files) {
        auto item = vt_common::MakeEncryptedItem(
            key, vt_common_typedef::EncodeJson(
                     vt_common_typedef::TVTSharedConfigHash{dir_key, name, digest}));
        if (!item) {
          Log(0, fmt::format("{}Failed to aes encrypt data.", kAnnounceTag));
          continue;
        }
        frames.push_back(
            vt_common::EncodeSingleItemFrame("master_config_hash_file", *item, scratch));
      }
    }
    for (const auto& sent :
         VTState.SendToWorkers(frames, vt_cluster_state::TVTWorkerSet::kNotLoopback, nullptr,
                               VTState.Timings.SharedConfigAnnounceDeadline)) {
      if (!sent.Failure) continue;
      Log(0, fmt::format("{}Failed to send to {}: {}", kAnnounceTag, sent.Addr,
                         sent.Failure->message()));
    }
  }
}

void TVTClusterServer::RouteSharedConfigRequest(const ConnPtr& conn,
                                                const ReceivedInteraction& message) {
  auto request = vt_common::SharedConfigRequestParamsGet(message, VTState.MasterKey(), Log);
  if (!request) {
    Log(0, "TVTClusterServer:BranchRequestHandle:error - Failed to parse shared config request.");
    Log(0, request.error().message());
    return;
  }
  auto frames = VTState.SendSharedConfigFile(request->Directory, request->FileName);
  if (!frames) {
    Log(0, frames.error().message());
    return;
  }
  QueueFrames(conn, std::move(*frames),
              "TVTClusterState:SendSharedConfigFile:error - Timeout sending to WriteChan");
}

}  // namespace vt_cluster_server
