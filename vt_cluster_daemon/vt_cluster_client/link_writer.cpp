// The writer of one link connection: sends the frames queued on
// WorkerClientChan, each whole, with a 300-second deadline. On a failed
// write the writer keeps the frame for the next connection's writer (which
// sends it before anything else, so no frame is lost or reordered by a
// drop), closes the connection, raises the stop signals of the
// per-connection threads and dials again in this thread, which starts a
// fresh set of threads; then this writer ends. It does the same, without a
// write, once the receiver reports the connection ended (the master closed
// it), so a worker with nothing to send still comes back to its master.
//
// A stop queue holds one signal. When it is still full from an earlier
// failure (its thread has not taken it, or is not running), the pending
// signal stands for this one: the writer never waits for room, so a link
// always gets to re-dial.
#include <fmt/format.h>

#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"
#include "vt_common/write_errors.hpp"

namespace vt_cluster_client {
namespace {

using namespace std::chrono_literals;
namespace net = toolchains::net;

constexpr auto kWriteTimeout = 300s;
constexpr auto kIdlePollPeriod = 100ms;

}  // namespace

void TVTClusterClient::OutClientWriter(std::stop_token stop, const ConnPtr& conn) {
  std::optional<std::string> frame;
  {
    toolchains::MutexLock lock(&unsent_mu_);
    frame.swap(UnsentFrame);
  }
  while (!stop.stop_requested()) {
    if (!frame) frame = VTState.WorkerClientChan.pop_for(kIdlePollPeriod);
    if (!frame) {
      // The receiver found the connection ended: nothing can be sent on it,
      // so re-dial now rather than at the next frame.
      if (ended_conn_.load(std::memory_order_acquire) == conn.get()) break;
      continue;
    }
    auto written = conn->Write(*frame, net::Deadline::After(kWriteTimeout));
    if (written) {
      frame.reset();
      continue;
    }
    {
      toolchains::MutexLock lock(&unsent_mu_);
      UnsentFrame = std::move(frame);
    }
    if (stop.stop_requested()) return;
    if (!vt_common::IsPeerGoneWriteError(written.error().message())) {
      Log(0, "vt_cluster_client_typedef:OutClientWriter:error - Failed to transmit data.");
      Log(0, written.error().message());
    }
    break;
  }
  if (stop.stop_requested()) return;
  conn->Close();
  RaiseStopSignals();
  OutClientConnectionHandlerStart(stop, true);
}

void TVTClusterClient::RaiseStopSignals() {
  link_drops_.fetch_add(1, std::memory_order_acq_rel);
  (void)VTState.ClientIntegrityHashCheckerKillChan.try_push(true);
  (void)VTState.ClientKeySendThreadKillChan.try_push(true);
  (void)VTState.ClientAlertQueueThreadKillChan.try_push(true);
  (void)VTState.ClientGlobalAgentThreadKillChan.try_push(true);
}

}  // namespace vt_cluster_client
