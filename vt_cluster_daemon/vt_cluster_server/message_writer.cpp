// The listener side's one writer: takes the frames queued on WriteChan in
// order and writes each whole to its connection with a 300-second deadline
// (Timings.WriterDeadline).
// A failed write removes the connection from WorkerClients, but only while
// the registry still holds that same connection (a peer that reconnected
// from the same address keeps its newer entry), then closes it. Runs on the
// master only; on a worker nothing drains WriteChan.
#include <fmt/format.h>

#include "toolchains/net_tools/conn.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"

namespace vt_cluster_server {
namespace net = toolchains::net;

bool TVTClusterServer::QueueFrame(const ConnPtr& conn, std::string frame) {
  return VTState.WriteChan.push_for(
      vt_common_typedef::TVTServerOutgoingMessageTuple{conn, std::move(frame)},
      VTState.Timings.QueueRoomWait);
}

void TVTClusterServer::MessageWriteThread(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto tuple = VTState.WriteChan.pop(stop);
    if (!tuple) break;  // stopped
    if (!tuple->TargetConn) continue;
    const ConnPtr& target = tuple->TargetConn;
    auto written = target->Write(tuple->Data, net::Deadline::After(VTState.Timings.WriterDeadline));
    if (written) {
      VTState.Metrics.CountOut(tuple->Data);
      continue;
    }
    if (!toolchains::net::IsStreamEnd(written.error())) {
      Log(0, fmt::format("TVTClusterServer:MessageWriteThread:error - Failed to transmit data: {}",
                         written.error().message()));
    }
    {
      toolchains::MutexLock lock(&VTState.WorkerClientMux);
      auto it = VTState.WorkerClients.find(target->RemoteIP());
      if (it != VTState.WorkerClients.end() && it->second == target)
        VTState.WorkerClients.erase(it);
    }
    target->Close();
  }
}

}  // namespace vt_cluster_server
