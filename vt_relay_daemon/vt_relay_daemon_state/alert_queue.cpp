// The alert queue and the manager connection slot, both under
// RelayStateMutex.
#include <iterator>

#include "vt_relay_daemon/vt_relay_daemon_state/relay_state.hpp"

namespace vt_relay_daemon_state {
namespace {

// What one queued alert is charged against the bound: its text and the
// string that holds it, so that many tiny alerts are bounded too.
size_t QueuedSize(const std::string& alert) { return alert.size() + sizeof(std::string); }

}  // namespace

bool TVTRelayState::AddAlerts(std::vector<std::string>&& alerts) {
  if (alerts.empty()) return true;
  size_t bytes = 0;
  for (const auto& alert : alerts) bytes += QueuedSize(alert);

  toolchains::MutexUniqueLock lock(&RelayStateMutex);
  const bool room =
      queue_taken_.wait(lock, stop_.get_token(), [&]() EXCLUSIVE_LOCKS_REQUIRED(RelayStateMutex) {
        return queued_bytes_ < Opts.MaxQueuedBytes;
      });
  if (!room) return false;
  if (AlertQueue.empty()) {
    AlertQueue = std::move(alerts);
  } else {
    AlertQueue.insert(AlertQueue.end(), std::make_move_iterator(alerts.begin()),
                      std::make_move_iterator(alerts.end()));
  }
  queued_bytes_ += bytes;
  lock.unlock();
  queue_filled_.notify_one();
  return true;
}

void TVTRelayState::TakeQueueLocked(std::vector<std::string>& taken) {
  taken.swap(AlertQueue);
  queued_bytes_ = 0;
}

std::vector<std::string> TVTRelayState::TakeAlerts(std::chrono::milliseconds wait) {
  std::vector<std::string> taken;
  {
    toolchains::MutexUniqueLock lock(&RelayStateMutex);
    if (!queue_filled_.wait_for(
            lock, stop_.get_token(), wait,
            [&]() EXCLUSIVE_LOCKS_REQUIRED(RelayStateMutex) { return !AlertQueue.empty(); })) {
      return taken;
    }
    TakeQueueLocked(taken);
  }
  queue_taken_.notify_all();
  return taken;
}

std::vector<std::string> TVTRelayState::TakeAlerts(const std::stop_token& stop) {
  // Wakes the wait below; the lock keeps the wake from falling between the
  // waiter's look at the token and its sleep. Set up before the lock: it
  // runs at once when the stop came already.
  const std::stop_callback wake(stop, [this] {
    toolchains::MutexLock lock(&RelayStateMutex);
    queue_filled_.notify_all();
  });
  std::vector<std::string> taken;
  {
    toolchains::MutexUniqueLock lock(&RelayStateMutex);
    if (!queue_filled_.wait(lock, stop_.get_token(),
                            [&]() EXCLUSIVE_LOCKS_REQUIRED(RelayStateMutex) {
                              return !AlertQueue.empty() || stop.stop_requested();
                            }) ||
        AlertQueue.empty()) {
      return taken;
    }
    TakeQueueLocked(taken);
  }
  queue_taken_.notify_all();
  return taken;
}

bool TVTRelayState::HasAnalysisdConn() {
  toolchains::MutexLock lock(&RelayStateMutex);
  return AnalysisdConn != nullptr;
}

void TVTRelayState::SetAnalysisdConn(std::shared_ptr<toolchains::net::UnixConn> conn) {
  toolchains::MutexLock lock(&RelayStateMutex);
  AnalysisdConn = std::move(conn);
}

void TVTRelayState::ClearAnalysisdConn() {
  {
    toolchains::MutexLock lock(&RelayStateMutex);
    AnalysisdConn.reset();
  }
  conn_cleared_.notify_all();
}

bool TVTRelayState::WaitAnalysisdConnGone(std::chrono::milliseconds wait) {
  toolchains::MutexUniqueLock lock(&RelayStateMutex);
  return conn_cleared_.wait_for(
      lock, stop_.get_token(), wait,
      [&]() EXCLUSIVE_LOCKS_REQUIRED(RelayStateMutex) { return AnalysisdConn == nullptr; });
}

}  // namespace vt_relay_daemon_state
