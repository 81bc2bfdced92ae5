// TVTTableAnswerPool: a small fixed set of threads that run a worker's
// table answers (database reads), so that a check cycle of many agents
// never starts a thread per check and the link's receiving thread never
// reads a table itself.
//
// Each task carries a key (agent and component). A key is held from Submit
// until its task has run, and a second task of the same key is refused
// meanwhile, so a repeated check never reads the same table twice at once.
// At most `max_pending` tasks wait; more are refused. The threads start on
// the first Submit. The destructor drops the tasks still waiting, waits for
// the running ones and joins the threads.
// Thread-safety: every member from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vt_cluster_state {

enum class TVTAnswerSubmit { kQueued, kDuplicate, kFull };

class TVTTableAnswerPool {
 public:
  using Task = std::function<void()>;

  TVTTableAnswerPool(size_t workers, size_t max_pending);
  ~TVTTableAnswerPool();
  TVTTableAnswerPool(const TVTTableAnswerPool&) = delete;
  TVTTableAnswerPool& operator=(const TVTTableAnswerPool&) = delete;

  [[nodiscard]] TVTAnswerSubmit Submit(std::string key, Task task);
  // True once no task waits or runs, false when `limit` passed first.
  [[nodiscard]] bool WaitIdle(std::chrono::milliseconds limit);

 private:
  void Run(std::stop_token stop);

  const size_t workers_;
  const size_t max_pending_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<std::pair<std::string, Task>> pending_;
  std::set<std::string> keys_;  // waiting or running
  size_t running_ = 0;
  std::vector<std::jthread> threads_;  // last: joined first
};

}  // namespace vt_cluster_state
