// The worker's alert forwarder: takes the sealed alert items that the
// listener put on AlertQueueChan (from the local relay) into AlertQueue and
// sends each, unchanged and numbered (unconfirmed_alerts.hpp), as an
// "alert_data" message over the link to the master. One forwarder per established link
// (SpawnLinkThread); it gathers a burst without pausing, queues one frame per item on
// WorkerClientChan (waiting for room), and when idle waits on AlertQueueChan until an item arrives
// or its link ends.
//
// Items are never dropped here: whatever is not yet queued for the writer
// when a link drops stays in AlertQueue or AlertQueueChan, and the next
// link's forwarder, which waits for this one to end, sends it in order.
// What was queued and sent but not confirmed by the master goes again at
// the start of the next link (link_writer.cpp).
#include <fmt/format.h>

#include <random>
#include <utility>

#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"
#include "vt_common/alert_sequence.hpp"

namespace vt_cluster_client {

void TVTClusterClient::CheckAlertQueueThread(std::stop_token stop) {
  // Waits for the forwarder of an earlier link to end.
  toolchains::MutexLock lock(&alert_forward_mu_);
  auto& chan = VTState.AlertQueueChan;
  auto& queue = VTState.AlertQueue;
  const size_t gather_limit = chan.capacity();
  while (!stop.stop_requested()) {
    chan.try_pop_many(queue, gather_limit);
    if (!queue.empty()) {
      ProcessAlertQueue(stop);
      continue;
    }
    if (auto item = chan.pop(stop)) queue.push_back(std::move(*item));
  }
}

void TVTClusterClient::ProcessAlertQueue(const std::stop_token& stop) {
  auto& queue = VTState.AlertQueue;
  std::string json;
  size_t sent = 0;
  for (; sent < queue.size(); ++sent) {
    const vt_common::AlertSequence sequence = unconfirmed_alerts_.Add(queue[sent]);
    if (!VTState.WorkerClientChan.push(vt_common::AlertDataFrame(queue[sent], sequence, json),
                                       stop)) {
      unconfirmed_alerts_.Withdraw(sequence);
      break;
    }
  }
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(sent));
  vt_cluster_state::TVTNodeMetrics::Bump(VTState.Metrics.AlertsForwarded, sent);
  PublishUnconfirmed();
}

void TVTClusterClient::PublishUnconfirmed() {
  auto& metrics = VTState.Metrics;
  metrics.AlertsUnconfirmed.store(static_cast<int64_t>(unconfirmed_alerts_.Size()),
                                  std::memory_order_relaxed);
  metrics.AlertsUnconfirmedForgotten.store(unconfirmed_alerts_.Forgotten(),
                                           std::memory_order_relaxed);
}

uint64_t TVTClusterClient::NewAlertSession() {
  std::random_device seed;
  return (uint64_t{seed()} << 32) | seed();
}

void TVTClusterClient::RouteAlertConfirm(const ReceivedInteraction& message) {
  auto confirmed = vt_common::AlertDataConfirmGet(message);
  if (!confirmed) {
    Log(0, fmt::format("TVTClusterClient:OutClientRequestHandle:error - {}",
                       confirmed.error().message()));
    return;
  }
  unconfirmed_alerts_.Confirm(*confirmed);
  PublishUnconfirmed();
}

}  // namespace vt_cluster_client
