// DeadlineMutex: a lock whose waiters give up when their Deadline passes.
// (std::timed_mutex would do, but ThreadSanitizer does not follow its timed
// waits; this one is a flag under a std::mutex and a condition variable.)
//
// DeadlineLock takes it for a scope: check owns() before going on.
//
// Both are capabilities for clang's lock checks: fields marked
// GUARDED_BY(a DeadlineMutex) may be used only while a DeadlineLock on it is
// in scope. The checks take a DeadlineLock as held from its construction on
// (they cannot follow owns()), so code after a failed lock must leave at once.
// Thread-safety: any thread; unlock on the thread that locked.
#pragma once

#include <condition_variable>
#include <mutex>

#include "toolchains/base/thread_annotations.hpp"
#include "toolchains/net_tools/deadline.hpp"

namespace toolchains::net {

class CAPABILITY("mutex") DeadlineMutex {
 public:
  // Takes the lock; false when the deadline passed first.
  [[nodiscard]] bool LockBefore(const Deadline& deadline) TRY_ACQUIRE(true) {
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

  void Unlock() RELEASE() {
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

class SCOPED_CAPABILITY DeadlineLock {
 public:
  DeadlineLock(DeadlineMutex* mu, const Deadline& deadline) ACQUIRE(mu)
      : mu_(mu), owns_(mu->LockBefore(deadline)) {}
  ~DeadlineLock() RELEASE() {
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
