// ThreadGroup: the long-running threads of one component (a listener, a
// link), started with one shared stop token so that the component can be
// stopped and joined as a whole.
//
//   - Spawn(fn) runs fn(token) in a new thread; threads may spawn more
//     threads of the same group. Once a stop is requested, Spawn refuses
//     (returns false) and runs nothing.
//   - A thread that ends is joined by the next Spawn or by JoinAll, so a
//     component that starts a thread per connection for days holds only the
//     threads still running.
//   - RequestStop() only raises the token; each body checks it at its next
//     wait. Blocking calls that cannot watch the token (socket reads, queue
//     waits) use a bounded wait or are woken by closing what they wait on.
//   - JoinAll() waits for every thread, including those spawned meanwhile.
//     It must not be called from a thread of the group.
//   - An exception that escapes a body ends that thread only.
//
// SleepFor(token, d) sleeps for d, or less when a stop is requested; it
// returns false when it was cut short by the stop.
//
// Thread-safety: every member may be called from any thread (JoinAll not
// from the group's own threads). The destructor requests a stop and joins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace toolchains {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup() {
    RequestStop();
    JoinAll();
  }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  bool Spawn(std::function<void(std::stop_token)> fn) {
    std::vector<std::jthread> finished;
    bool started = false;
    {
      std::lock_guard lock(mu_);
      TakeFinishedLocked(finished);
      if (!stop_.stop_requested()) {
        const uint64_t id = next_id_++;
        running_.emplace(id, std::jthread([this, id, fn = std::move(fn)] { Run(id, fn); }));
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
  void Run(uint64_t id, const std::function<void(std::stop_token)>& fn) {
    try {
      fn(stop_.get_token());
    } catch (...) {  // NOLINT: one failing body must not end the process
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
