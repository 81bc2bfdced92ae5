/*
 * Sleep waits on the request counter rather than on the time alone, so a RequestIn during the wait
 * makes it recompute its deadline.
 */
#include "vt_cluster_daemon/vt_cluster_state/cycle_wake.hpp"

#include <algorithm>

namespace vt_cluster_state {

void TVTCycleWake::RequestIn(Clock::duration delay) {
  {
    std::lock_guard lock(mu_);
    const auto at = Clock::now() + delay;
    if (!wake_ || at < *wake_) wake_ = at;
    ++requests_;
  }
  cv_.notify_all();
}

bool TVTCycleWake::Sleep(const std::stop_token& stop, Clock::duration period) {
  std::unique_lock lock(mu_);
  const auto end = Clock::now() + period;
  while (true) {
    const auto until = wake_ ? std::min(end, *wake_) : end;
    if (Clock::now() >= until) break;
    const uint64_t seen = requests_;
    (void)cv_.wait_until(lock, stop, until, [&] { return requests_ != seen; });
    if (stop.stop_requested()) return false;
  }
  // Runs also when the period ended first, so a request for a later time cannot shorten the next
  // sleep.
  wake_.reset();
  return true;
}

}  // namespace vt_cluster_state
