// An early wake for a periodic thread: the thread sleeps its period
// through TVTCycleWake::Sleep, and any thread may ask, with RequestIn, for
// the next cycle to come sooner. Requests made before the thread wakes are
// coalesced (the earliest time counts) and answered by one early cycle;
// a request that would come after the period ends is answered by the
// periodic cycle. Used by the master's inventory check cycle, which runs
// shortly after a worker joins instead of waiting for its period.
// Thread-safe; one sleeping thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

namespace vt_cluster_state {

class TVTCycleWake {
 public:
  using Clock = std::chrono::steady_clock;

  // Asks for a cycle `delay` from now (or at an earlier time already asked).
  void RequestIn(Clock::duration delay);
  // Sleeps until `period` has passed or a requested time has come; the
  // request is then used up. False when `stop` was requested.
  [[nodiscard]] bool Sleep(const std::stop_token& stop, Clock::duration period);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Clock::time_point> wake_;  // guarded by mu_
  uint64_t requests_ = 0;                  // guarded by mu_; bumped by each request
};

}  // namespace vt_cluster_state
