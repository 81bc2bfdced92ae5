// The writer of one link connection: sends the frames queued on
// WorkerClientChan, each whole, with a 300-second deadline. The frames
// queued at the time go out together (Conn::WriteFrames), each still its own
// write as the peer reads it. A failed write (which closes the connection)
// ends the link; the writer keeps the frames not sent for the next
// connection's writer, which sends them before anything else, so no frame
// is lost or reordered by a drop. Before even those it sends the alerts
// the master has not confirmed (unconfirmed_alerts.hpp): frames that left
// this end can still be lost on the way or unread when the master closes. Once its link has ended,
// by its own failed write or because the receiver found the connection ended or unusable, the
// writer closes the connection, raises the stop signals of the per-connection threads and dials
// again in this thread (after the back-off of a short-lived link), which starts a fresh set of
// threads; then this writer ends. So a worker with nothing to send still comes back to its master.
// It waits on WorkerClientChan and on its link's end at once: neither needs polling.
//
// A stop queue holds one signal. When it is still full from an earlier
// failure (its thread has not taken it, or is not running), the pending
// signal stands for this one: the writer never waits for room, so a link
// always gets to re-dial.
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <string_view>
#include <vector>

#include "toolchains/net_tools/conn.hpp"
#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"
#include "vt_common/alert_sequence.hpp"

namespace vt_cluster_client {
namespace {

using namespace std::chrono_literals;
namespace net = toolchains::net;

// Frames taken from the queue for one WriteFrames call.
constexpr size_t kBurstFrames = 256;

}  // namespace

void TVTClusterClient::OutClientWriter(std::stop_token stop, const ConnPtr& conn,
                                       const std::shared_ptr<LinkLife>& life) {
  // The alerts the master has not confirmed go first, then the frames the
  // last writer kept (their alerts among them come again as copies, which
  // the master drops by number).
  std::deque<std::string> frames;
  for (auto& item : unconfirmed_alerts_.Pending()) {
    frames.push_back(vt_common::AlertDataFrame(item.sealed, item.sequence));
  }
  {
    toolchains::MutexLock lock(&unsent_mu_);
    std::ranges::move(UnsentFrames, std::back_inserter(frames));
    UnsentFrames.clear();
  }
  std::vector<std::string_view> views;
  {
    const LinkStop link_stop(stop, *life);
    while (!link_stop.Stopped()) {
      if (frames.empty()) {
        auto frame = VTState.WorkerClientChan.pop(link_stop.Token());
        if (!frame) break;
        frames.push_back(std::move(*frame));
      }
      if (frames.size() < kBurstFrames) {
        VTState.WorkerClientChan.try_pop_many(frames, kBurstFrames - frames.size());
      }
      views.assign(frames.begin(), frames.end());
      size_t written = 0;
      auto status =
          conn->WriteFrames(views, net::Deadline::After(VTState.Timings.WriterDeadline), &written);
      VTState.Metrics.CountOut(std::span(views).first(std::min(written, views.size())));
      frames.erase(frames.begin(), frames.begin() + static_cast<ptrdiff_t>(written));
      if (status) continue;
      if (!stop.stop_requested() && !net::IsStreamEnd(status.error())) {
        Log(0, "vt_cluster_client_typedef:OutClientWriter:error - Failed to transmit data.");
        Log(0, status.error().message());
      }
      life->End();
    }
  }
  VTState.Metrics.LinkUp.store(false, std::memory_order_relaxed);
  {
    toolchains::MutexLock lock(&unsent_mu_);
    UnsentFrames = std::move(frames);
  }
  if (stop.stop_requested()) return;
  conn->Close();
  RaiseStopSignals();
  OutClientConnectionHandlerStart(stop, true);
}

void TVTClusterClient::RaiseStopSignals() {
  (void)VTState.ClientIntegrityHashCheckerKillChan.try_push(true);
  (void)VTState.ClientKeySendThreadKillChan.try_push(true);
  (void)VTState.ClientAlertQueueThreadKillChan.try_push(true);
  (void)VTState.ClientGlobalAgentThreadKillChan.try_push(true);
}

}  // namespace vt_cluster_client
