// DeadlineMutex: a lock whose waiters give up when their Deadline passes.
// (std::timed_mutex would do, but ThreadSanitizer does not follow its timed
// waits; this one is a flag under a std::mutex and a condition variable.)
//
// DeadlineLock takes it for a scope: check owns() before going on.
// Thread-safety: any thread; unlock on the thread that locked.
#pragma once

#include <condition_variable>
#include <mutex>

#include "toolchains/net_tools/deadline.hpp"

namespace toolchains::net {

class DeadlineMutex {
 public:
  // Takes the lock; false when the deadline passed first.
  [[nodiscard]] bool LockBefore(const Deadline& deadline) {
    std::unique_lock lock(mu_);
    while (held_) {
      const int ms = deadline.PollTimeoutMs();
      if (ms == 0) return false;
      if (ms < 0) {
        released_.wait(lock);
      } else {
        released_.wait_for(lock, std::chrono::milliseconds(ms));
      }
    }
    held_ = true;
    return true;
  }

  void Unlock() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    released_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;
};

class DeadlineLock {
 public:
  DeadlineLock(DeadlineMutex* mu, const Deadline& deadline)
      : mu_(mu), owns_(mu->LockBefore(deadline)) {}
  ~DeadlineLock() {
    if (owns_) mu_->Unlock();
  }
  DeadlineLock(const DeadlineLock&) = delete;
  DeadlineLock& operator=(const DeadlineLock&) = delete;
  [[nodiscard]] bool owns() const { return owns_; }

 private:
  DeadlineMutex* const mu_;
  const bool owns_;
};

}  // namespace toolchains::net
