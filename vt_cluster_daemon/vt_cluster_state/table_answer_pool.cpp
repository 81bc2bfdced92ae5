/*
 * Runs queued tasks on worker threads that share one mutex, one queue and one condition variable.
 * Submit puts a task in, Run takes it out and works on it with the mutex released, and WaitIdle
 * and the destructor watch the same state.
 */
#include "vt_cluster_daemon/vt_cluster_state/table_answer_pool.hpp"

namespace vt_cluster_state {

TVTTableAnswerPool::TVTTableAnswerPool(size_t workers, size_t max_pending)
    : workers_(workers == 0 ? 1 : workers), max_pending_(max_pending) {}

TVTTableAnswerPool::~TVTTableAnswerPool() {
  {
    std::lock_guard lock(mu_);
    // Clearing comes before the stop request because a stopped wait still returns true while tasks
    // are queued, and Run would go on working through them.
    pending_.clear();
    for (auto& t : threads_) t.request_stop();
  }
  changed_.notify_all();
  threads_.clear();  // joins
}

TVTAnswerSubmit TVTTableAnswerPool::Submit(std::string key, Task task) {
  {
    std::lock_guard lock(mu_);
    if (keys_.contains(key)) return TVTAnswerSubmit::kDuplicate;
    if (pending_.size() >= max_pending_) return TVTAnswerSubmit::kFull;
    keys_.insert(key);
    pending_.emplace_back(std::move(key), std::move(task));
    while (threads_.size() < workers_) {
      threads_.emplace_back([this](std::stop_token stop) { Run(stop); });
    }
  }
  // Workers and WaitIdle callers wait on the same variable, so notify_one could wake the wrong
  // one.
  changed_.notify_all();
  return TVTAnswerSubmit::kQueued;
}

bool TVTTableAnswerPool::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return pending_.empty() && running_ == 0; });
}

void TVTTableAnswerPool::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (changed_.wait(lock, stop, [&] { return !pending_.empty(); })) {
    auto [key, task] = std::move(pending_.front());
    pending_.pop_front();
    // Raised under the same lock as the pop, so WaitIdle never sees the task in neither place.
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (...) {  // NOLINT: one failed answer must not end the reader
    }
    lock.lock();
    --running_;
    keys_.erase(key);
    changed_.notify_all();
  }
}

}  // namespace vt_cluster_state
