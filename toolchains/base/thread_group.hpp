// ThreadGroup: the long-running threads of one component (a listener, a
// link, a node's state), started with one shared stop token so that the
// component can be stopped and joined as a whole. The programs never stop
// their groups (ending the process ends them); tests stop a component by
// destroying its group.
//
//   - Spawn(fn) runs fn(token) in a new thread; threads may spawn more
//     threads of the same group. Once a stop is requested, Spawn refuses
//     (returns false) and runs nothing.
//   - Start(name, fn, delay) is Spawn for a named thread (at most 15
//     characters reach the system; the diagnostics endpoint lists them)
//     whose body runs after `delay`. The pause runs in the new thread, so
//     Start never waits, and a stop during the pause ends the thread
//     without running the body.
//   - A thread that ends is joined by the next Spawn or by JoinAll, so a
//     component that starts a thread per connection for days holds only the
//     threads still running.
//   - RequestStop() only raises the token; each body checks it at its next
//     wait. Blocking calls that cannot watch the token (socket reads, queue
//     waits) use a bounded wait or are woken by closing what they wait on.
//   - JoinAll() waits for every thread, including those spawned meanwhile.
//     It must not be called from a thread of the group.
//   - An exception that escapes a body ends that thread only; it is
//     reported to the group's callback, when one was given, with the
//     thread's name.
//
// SleepFor(token, d) sleeps for d, or less when a stop is requested; it
// returns false when it was cut short by the stop.
//
// Thread-safety: every member may be called from any thread (JoinAll not
// from the group's own threads). The destructor requests a stop and joins.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace toolchains {

inline bool SleepFor(const std::stop_token& token, std::chrono::nanoseconds duration);

class ThreadGroup {
 public:
  using Body = std::function<void(std::stop_token)>;
  using ExceptionFn = std::function<void(std::string_view thread, std::string_view what)>;

  explicit ThreadGroup(ExceptionFn on_exception = {}) : on_exception_(std::move(on_exception)) {}
  ~ThreadGroup() {
    RequestStop();
    JoinAll();
  }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  bool Spawn(Body fn) { return Start({}, std::move(fn)); }

  bool Start(std::string name, Body fn, std::chrono::milliseconds delay = {}) {
    std::vector<std::jthread> finished;
    bool started = false;
    {
      std::lock_guard lock(mu_);
      TakeFinishedLocked(finished);
      if (!stop_.stop_requested()) {
        const uint64_t id = next_id_++;
        running_.emplace(id, std::jthread([this, id, name = std::move(name), fn = std::move(fn),
                                           delay] { Run(id, name, delay, fn); }));
        started = true;
      }
    }
    for (auto& t : finished) t.join();
    return started;
  }

  void RequestStop() {
    std::lock_guard lock(mu_);
    stop_.request_stop();
  }
  [[nodiscard]] bool StopRequested() const { return stop_.stop_requested(); }
  [[nodiscard]] std::stop_token Token() const { return stop_.get_token(); }

  void JoinAll() {
    for (;;) {
      std::map<uint64_t, std::jthread> batch;
      {
        std::lock_guard lock(mu_);
        if (running_.empty()) return;
        batch.swap(running_);
        finished_.clear();
      }
      for (auto& [id, t] : batch) t.join();
    }
  }

  // Threads not yet joined (running, or ended and waiting to be joined).
  [[nodiscard]] size_t SizeForTest() const {
    std::lock_guard lock(mu_);
    return running_.size();
  }

 private:
  void Run(uint64_t id, const std::string& name, std::chrono::milliseconds delay, const Body& fn) {
    if (!name.empty()) ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    const std::stop_token token = stop_.get_token();
    if (delay.count() <= 0 || SleepFor(token, delay)) {
      try {
        fn(token);
      } catch (const std::exception& e) {  // one failing body must not end the process
        if (on_exception_) on_exception_(name, e.what());
      } catch (...) {  // NOLINT
        if (on_exception_) on_exception_(name, "unknown exception");
      }
    }
    std::lock_guard lock(mu_);
    finished_.push_back(id);
  }

  void TakeFinishedLocked(std::vector<std::jthread>& out) {
    for (uint64_t id : finished_) {
      auto node = running_.extract(id);
      if (!node.empty()) out.push_back(std::move(node.mapped()));
    }
    finished_.clear();
  }

  const ExceptionFn on_exception_;
  mutable std::mutex mu_;
  std::stop_source stop_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::jthread> running_;
  std::vector<uint64_t> finished_;  // ids of threads whose body has returned
};

inline bool SleepFor(const std::stop_token& token, std::chrono::nanoseconds duration) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  (void)cv.wait_for(lock, token, duration, [] { return false; });
  return !token.stop_requested();
}

}  // namespace toolchains
