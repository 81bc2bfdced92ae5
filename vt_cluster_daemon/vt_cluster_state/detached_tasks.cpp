/*
 * Keeps each spawned thread in a list until it has been joined, either by a later Spawn or by the
 * destructor.
 */
#include "vt_cluster_daemon/vt_cluster_state/detached_tasks.hpp"

namespace vt_cluster_state {

TVTDetachedTasks::~TVTDetachedTasks() {
  std::lock_guard lock(mu_);
  for (auto& task : tasks_) task->thread.join();
}

void TVTDetachedTasks::Spawn(std::function<void()> task) {
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto entry = std::make_unique<Task>();
  Task* raw = entry.get();
  // The raw pointer stays valid because a Task is freed only after its thread was joined.
  entry->thread = std::thread([raw, task = std::move(task)] {
    task();
    raw->done = true;
  });
  tasks_.push_back(std::move(entry));
}

}  // namespace vt_cluster_state
