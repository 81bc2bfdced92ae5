// Termination signals of the three programs. SIGINT and SIGTERM become one
// value on a termination queue:
//   1. main calls BlockTerminationSignals() before any thread exists, so
//      every thread inherits a mask that keeps the two signals pending;
//   2. a TSignalSubscription takes them with sigtimedwait in a thread of its
//      own and offers each to the queue (a signal that finds it full is
//      dropped);
//   3. the program's own listener waits on the queue and ends the program.
// A signal that arrives before step 3 waits in the queue.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "toolchains/base/bounded_queue.hpp"

namespace toolchains::process_start {

using TTermChan = BoundedQueue<int>;  // signal numbers
inline constexpr size_t kTermChanCapacity = 1;

// Blocks SIGINT and SIGTERM in the calling thread (and in threads it
// starts afterwards).
void BlockTerminationSignals();

// The signal's name as the programs print it: "interrupt" (SIGINT),
// "terminated" (SIGTERM), else "signal <n>".
[[nodiscard]] std::string SignalName(int signo);

// Forwards SIGINT and SIGTERM to `chan` until destroyed. The signals must be
// blocked in every thread of the process (BlockTerminationSignals), or a
// thread without the mask may take them with their default action.
class TSignalSubscription {
 public:
  explicit TSignalSubscription(std::shared_ptr<TTermChan> chan);
  ~TSignalSubscription() = default;  // the jthread stops and joins
  TSignalSubscription(const TSignalSubscription&) = delete;
  TSignalSubscription& operator=(const TSignalSubscription&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace toolchains::process_start
