// Sending one round of frames to the registered workers without holding
// WorkerClientMux while writing.
//
// SendToWorkers copies the chosen connections under WorkerClientMux and
// releases it before the first byte is written, so accepts, the listener's
// writer and other senders are never held up by a slow worker. It then
// writes the round's frames on every connection directly (WriteFrames, in
// order; a connection's writes never interleave with those of the
// listener's writer), from one short thread per connection, so one stalled
// worker delays nobody else. All connections share one deadline, the
// round's start plus Timings.BroadcastRound, and the call returns when
// every connection is done or that deadline has passed.
//
// A connection whose write fails gets none of the round's remaining frames.
// It is then unregistered (only while the registry still holds that same
// connection) and closed, as the listener's writer does after a failed
// write: a frame cut off by the deadline leaves the stream unusable, and
// the worker re-dials.
#include "vt_cluster_daemon/vt_cluster_state/worker_broadcast.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {
namespace {

using ConnPtr = std::shared_ptr<toolchains::net::Conn>;

TVTWorkerSendResult SendRound(toolchains::net::Conn& conn, std::span<const std::string_view> frames,
                              const toolchains::net::Deadline& deadline,
                              TVTNodeMetrics& conn_metrics) {
  TVTWorkerSendResult result{.Addr = conn.RemoteAddr()};
  if (auto sent = conn.WriteFrames(frames, deadline, &result.Sent); !sent) {
    result.Failure = sent.error();
  }
  conn_metrics.CountOut(frames.first(std::min(result.Sent, frames.size())));
  return result;
}

}  // namespace

std::vector<TVTWorkerSendResult> TVTClusterState::SendToWorkers(std::span<const std::string> frames,
                                                                TVTWorkerSet set) {
  return SendToWorkers(frames, set, nullptr, Timings.BroadcastRound);
}

std::vector<TVTWorkerSendResult> TVTClusterState::SendToWorkers(std::span<const std::string> frames,
                                                                TVTWorkerSet set,
                                                                const ConnPtr& except,
                                                                std::chrono::milliseconds limit) {
  std::vector<ConnPtr> conns;
  {
    toolchains::MutexLock lock(&WorkerClientMux);
    for (const auto& [ip, conn] : WorkerClients) {
      if (!conn || (set == TVTWorkerSet::kNotLoopback && ip == "127.0.0.1")) continue;
      if (except && conn == except) continue;
      conns.push_back(conn);
    }
  }
  const std::vector<std::string_view> views(frames.begin(), frames.end());
  const auto deadline = toolchains::net::Deadline::After(limit);
  std::vector<TVTWorkerSendResult> results(conns.size());
  {
    std::vector<std::jthread> senders;
    senders.reserve(conns.size());
    for (size_t i = 0; i < conns.size(); ++i) {
      senders.emplace_back([&, i] { results[i] = SendRound(*conns[i], views, deadline, Metrics); });
    }
  }  // joins every sender
  for (size_t i = 0; i < conns.size(); ++i) {
    if (results[i].Failure) ForgetWorkerClient(conns[i]);
  }
  return results;
}

void TVTClusterState::ForgetWorkerClient(const std::shared_ptr<toolchains::net::Conn>& conn) {
  {
    toolchains::MutexLock lock(&WorkerClientMux);
    auto it = WorkerClients.find(conn->RemoteIP());
    if (it != WorkerClients.end() && it->second == conn) WorkerClients.erase(it);
  }
  conn->Close();
}

}  // namespace vt_cluster_state
