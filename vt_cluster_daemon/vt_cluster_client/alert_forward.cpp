// The worker's alert forwarder: takes the sealed alert items that the
// listener put on AlertQueueChan (from the local relay) into AlertQueue and
// sends each, unchanged, as an "alert_data" message over the link to the
// master. One forwarder per established link; it gathers a burst without
// pausing, queues one frame per item on WorkerClientChan (waiting for
// room), and waits on AlertQueueChan for at most 10 ms when idle.
//
// Items are never dropped here: whatever is not yet queued for the writer
// when a link drops stays in AlertQueue or AlertQueueChan, and the next
// link's forwarder, which waits for this one to end, sends it in order.
#include <utility>

#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"
#include "vt_common/frame.hpp"

namespace vt_cluster_client {
namespace {

using namespace std::chrono_literals;

constexpr auto kIdleWait = 10ms;
constexpr auto kRoomWait = 100ms;

}  // namespace

void TVTClusterClient::CheckAlertQueueThread(std::stop_token stop, uint64_t link_drops_at_start) {
  // Waits for the forwarder of an earlier link to end.
  toolchains::MutexLock lock(&alert_forward_mu_);
  auto& chan = VTState.AlertQueueChan;
  auto& queue = VTState.AlertQueue;
  const size_t gather_limit = chan.capacity();
  while (!stop.stop_requested()) {
    // A signal raised while this link is up is stale: an earlier link's,
    // whose forwarder had already ended. It is taken and ignored.
    (void)VTState.ClientAlertQueueThreadKillChan.try_pop();
    if (LinkDroppedSince(link_drops_at_start)) return;
    for (size_t n = 0; n < gather_limit; ++n) {
      auto item = chan.try_pop();
      if (!item) break;
      queue.push_back(std::move(*item));
    }
    if (!queue.empty()) {
      ProcessAlertQueue(stop, link_drops_at_start);
      continue;
    }
    if (auto item = chan.pop_for(kIdleWait)) queue.push_back(std::move(*item));
  }
}

void TVTClusterClient::ProcessAlertQueue(const std::stop_token& stop,
                                         uint64_t link_drops_at_start) {
  auto& queue = VTState.AlertQueue;
  std::string json;
  size_t sent = 0;
  for (; sent < queue.size(); ++sent) {
    if (stop.stop_requested() || LinkDroppedSince(link_drops_at_start)) break;
    // The frame moves into the queue; after a wait without room it is
    // built again for the next try.
    bool queued = false;
    while (!(queued = VTState.WorkerClientChan.push_for(
                 vt_common::EncodeSingleItemFrame("alert_data", queue[sent], json), kRoomWait))) {
      if (stop.stop_requested() || LinkDroppedSince(link_drops_at_start)) break;
    }
    if (!queued) break;
  }
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(sent));
}

}  // namespace vt_cluster_client
