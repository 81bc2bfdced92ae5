// TVTDetachedTasks: threads that the caller does not wait for (an exchange
// abandoned after its time limit runs on to its end). The destructor waits
// for every task still running, so an owner that holds this as its last
// field outlives the tasks that use its other fields. Finished threads are
// joined when the next task starts. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace vt_cluster_state {

class TVTDetachedTasks {
 public:
  TVTDetachedTasks() = default;
  ~TVTDetachedTasks();
  TVTDetachedTasks(const TVTDetachedTasks&) = delete;
  TVTDetachedTasks& operator=(const TVTDetachedTasks&) = delete;

  void Spawn(std::function<void()> task);

 private:
  struct Task {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex mu_;
  std::list<std::unique_ptr<Task>> tasks_;  // under mu_
};

}  // namespace vt_cluster_state
