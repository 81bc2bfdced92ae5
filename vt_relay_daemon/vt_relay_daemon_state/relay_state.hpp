// TVTRelayState: what the relay's components share. The configuration and
// the master key are read once by Init and read-only afterwards; the alert
// queue and the manager connection are guarded by RelayStateMutex.
//
// Alert queue: the socket server's receive loop appends the alerts of one
// read with AddAlerts; the node client's queue thread takes the whole queue
// with TakeAlerts (swapped out under the lock) and sends it without holding
// the lock. The queue is bounded by Opts.MaxQueuedBytes of alert text: a
// producer that finds it at or above the bound waits until the queue thread
// has taken it, so a node that does not read holds up the manager's
// connection instead of growing the queue.
//
// Threads: Init starts the termination listener, which waits for a value
// on ChanTerm and then raises ChanMainBlock. Stop (and the destructor) ends
// it and wakes every wait of this record, which then reports the stop;
// the program never calls it.
//
// Thread-safety: every member function may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "toolchains/base/bounded_queue.hpp"
#include "toolchains/base/log_fn.hpp"
#include "toolchains/base/result.hpp"
#include "toolchains/base/thread_annotations.hpp"
#include "toolchains/net_tools/unix_socket.hpp"
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/tevra_config.hpp"
#include "vt_common/vt_constants/paths.hpp"
#include "vt_relay_daemon/vt_relay_daemon_state/relay_opts.hpp"

namespace vt_relay_daemon_state {

using TVTRelayTermChan = toolchains::BoundedQueue<int>;  // signal numbers, capacity 1
using TVTRelayMainBlockChan = toolchains::Latch<bool>;   // the first value stops the relay

class TVTRelayState {
 public:
  TVTRelayState(vt_constants::TevraPaths paths, TVTRelayOpts opts);
  ~TVTRelayState();
  TVTRelayState(const TVTRelayState&) = delete;
  TVTRelayState& operator=(const TVTRelayState&) = delete;

  // Keeps the log and the two signals, starts the termination listener,
  // reads tevra.conf and, on a worker, the master key file (Opts.KeyAttempts
  // reads, Opts.KeyAttemptPause apart). Error texts are the ones main logs.
  [[nodiscard]] toolchains::Status Init(toolchains::LogFn log,
                                        std::shared_ptr<TVTRelayTermChan> chan_term,
                                        std::shared_ptr<TVTRelayMainBlockChan> chan_main_block);
  // True when the cluster section names this node a worker.
  [[nodiscard]] bool IsWorker() const;

  // Appends `alerts` in order; waits first while the queue is full. False
  // (nothing appended) when the state was stopped.
  bool AddAlerts(std::vector<std::string>&& alerts) LOCKS_EXCLUDED(RelayStateMutex);
  // Takes every queued alert, waiting up to `wait` for the first one; empty
  // when none came or the state was stopped.
  [[nodiscard]] std::vector<std::string> TakeAlerts(std::chrono::milliseconds wait)
      LOCKS_EXCLUDED(RelayStateMutex);
  // The same, waiting until an alert comes or a stop is requested on `stop`.
  [[nodiscard]] std::vector<std::string> TakeAlerts(const std::stop_token& stop)
      LOCKS_EXCLUDED(RelayStateMutex);

  // The manager connection being served (AnalysisdConn).
  [[nodiscard]] bool HasAnalysisdConn() LOCKS_EXCLUDED(RelayStateMutex);
  void SetAnalysisdConn(std::shared_ptr<toolchains::net::UnixConn> conn)
      LOCKS_EXCLUDED(RelayStateMutex);
  void ClearAnalysisdConn() LOCKS_EXCLUDED(RelayStateMutex);
  // Waits up to `wait` for the manager connection to be cleared; true when
  // there is none.
  bool WaitAnalysisdConnGone(std::chrono::milliseconds wait) LOCKS_EXCLUDED(RelayStateMutex);

  void Stop();
  [[nodiscard]] std::stop_token StopToken() const { return stop_.get_token(); }

  toolchains::Mutex RelayStateMutex;
  std::string AESMasterKey;  // set by Init
  vt_tevra::TVTevraConfig Config;
  std::shared_ptr<TVTRelayMainBlockChan> ChanMainBlock;
  std::shared_ptr<TVTRelayTermChan> ChanTerm;
  toolchains::LogFn Log = [](int, std::string_view) {};
  std::shared_ptr<toolchains::net::UnixConn> AnalysisdConn GUARDED_BY(RelayStateMutex);
  std::vector<std::string> AlertQueue GUARDED_BY(RelayStateMutex);

  const vt_constants::TevraPaths Paths;
  const TVTRelayOpts Opts;

 private:
  void InitChanListener(std::stop_token stop);
  [[nodiscard]] toolchains::Status ReadMasterKey();
  // Moves the whole queue into the empty `taken`. The caller notifies
  // queue_taken_ once the lock is released.
  void TakeQueueLocked(std::vector<std::string>& taken) EXCLUSIVE_LOCKS_REQUIRED(RelayStateMutex);

  size_t queued_bytes_ GUARDED_BY(RelayStateMutex) = 0;
  std::condition_variable_any queue_filled_;
  std::condition_variable_any queue_taken_;
  std::condition_variable_any conn_cleared_;
  std::stop_source stop_;
  std::jthread chan_listener_;
};

}  // namespace vt_relay_daemon_state
