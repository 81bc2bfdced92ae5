// TVTThreadGroup: the long-running threads of one node state, all sharing
// one stop token. The program never stops them (ending the process ends
// them); tests stop a node cleanly by destroying the group, which asks every
// thread to stop and joins it. Thread bodies therefore check the token at
// each wait (SleepFor below) and treat a stop like the end of the program.
//
// Each thread carries a name (at most 15 characters reach the system) that
// the diagnostics endpoint lists. An exception that escapes a body is
// reported through the group's callback and ends only that thread.
// Start, RequestStop and Join may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "toolchains/base/thread_annotations.hpp"

namespace vt_cluster_state {

class TVTThreadGroup {
 public:
  using Body = std::function<void(std::stop_token)>;
  using ExceptionFn = std::function<void(std::string_view thread, std::string_view what)>;

  explicit TVTThreadGroup(ExceptionFn on_exception = {}) : on_exception_(std::move(on_exception)) {}
  ~TVTThreadGroup();
  TVTThreadGroup(const TVTThreadGroup&) = delete;
  TVTThreadGroup& operator=(const TVTThreadGroup&) = delete;

  // Starts `body` in a new thread, after `delay` when it is not zero (the
  // pause runs in the new thread, so Start never waits). A stop requested
  // during the pause ends the thread without running the body.
  void Start(std::string name, Body body, std::chrono::milliseconds delay = {}) LOCKS_EXCLUDED(mu_);

  void RequestStop() { stop_.request_stop(); }
  // Joins every thread started so far (after RequestStop, in tests).
  void Join() LOCKS_EXCLUDED(mu_);
  [[nodiscard]] size_t Count() LOCKS_EXCLUDED(mu_);
  [[nodiscard]] std::stop_token Token() const { return stop_.get_token(); }

 private:
  const ExceptionFn on_exception_;
  std::stop_source stop_;
  toolchains::Mutex mu_;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

// Waits `duration`, or less when a stop is requested; false when stopped.
bool SleepFor(const std::stop_token& token, std::chrono::nanoseconds duration);

}  // namespace vt_cluster_state
