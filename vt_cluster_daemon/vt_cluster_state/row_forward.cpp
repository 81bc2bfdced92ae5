// The master's forwarder: every stored transfer goes to every registered
// worker but the one that sent it (a single other worker included), as
// "agent_row_transfer" messages without time stamp, acknowledgment flag or
// assessment map. Frames are built without any lock and sent in rounds of
// RowLimits.ForwardChunkRows rows with SendToWorkers (registry copied,
// one deadline per round); a worker whose round fails is dropped by
// SendToWorkers and gets none of the later rounds.
#include <fmt/format.h>

#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_common/inventory_params.hpp"

namespace vt_cluster_state {
namespace {

constexpr std::string_view kTag = "TVTClusterServer:LaunchAgentDatabaseUpdateThread";

}  // namespace

void TVTClusterState::BroadcastAgentDatabaseUpdatesThread(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (auto item = DBBroadcastChan.pop_for(Timings.DatabaseBroadcastPoll, stop)) {
      LaunchAgentDatabaseUpdateThread(item->RowInfo, item->SenderIP);
    }
  }
}

void TVTClusterState::LaunchAgentDatabaseUpdateThread(
    const std::vector<vt_common_typedef::TVTRowInfoTransport>& rows, const std::string& sender_ip) {
  std::shared_ptr<toolchains::net::Conn> sender;
  {
    toolchains::MutexLock lock(&WorkerClientMux);
    if (auto it = WorkerClients.find(sender_ip); it != WorkerClients.end()) sender = it->second;
    if (WorkerClients.size() <= (sender ? 1u : 0u)) return;  // nobody else to tell
  }
  const std::string key = MasterKey();
  std::string scratch;
  std::vector<std::string> frames;
  for (size_t first = 0; first < rows.size(); first += RowLimits.ForwardChunkRows) {
    frames.clear();
    const size_t end = std::min(rows.size(), first + RowLimits.ForwardChunkRows);
    for (size_t i = first; i < end; ++i) {
      vt_common_typedef::TVTRowInfoTransport out;
      out.TableName = rows[i].TableName;
      out.AgentID = rows[i].AgentID;
      out.Operation = "insert";
      out.TotalIncoming = static_cast<int64_t>(rows.size());
      out.Row = rows[i].Row;
      auto frame = vt_common::AgentRowTransferFrame(key, out, scratch);
      if (!frame) {
        Log(0, fmt::format("{}:error - Failed to encrypt row info.", kTag));
        continue;
      }
      frames.push_back(std::move(*frame));
    }
    for (const auto& result :
         SendToWorkers(frames, TVTWorkerSet::kNotLoopback, sender, Timings.RowForwardRound)) {
      if (result.Failure) Log(0, fmt::format("{}:error - Timeout sending to WriteChan", kTag));
    }
  }
}

}  // namespace vt_cluster_state
