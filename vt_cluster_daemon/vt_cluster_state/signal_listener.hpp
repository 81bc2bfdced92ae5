// Termination signals. The node turns SIGINT and SIGTERM into one value on
// the state's ChanTerm:
//   1. main calls BlockTerminationSignals() before any thread exists, so
//      every thread inherits a mask that keeps the two signals pending;
//   2. a TVTSignalSubscription takes them with sigtimedwait in a thread of
//      its own and offers each to ChanTerm (capacity 1: a signal that finds
//      it full is dropped);
//   3. the state's InitChanListener thread (started by Init) waits on
//      ChanTerm, logs the signal's name and ends the node through
//      ChanMainBlock.
// A signal that arrives before step 3 waits in ChanTerm.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "toolchains/base/bounded_queue.hpp"

namespace vt_cluster_state {

using TVTTermChan = toolchains::BoundedQueue<int>;  // signal numbers
using TVTMainBlockChan = toolchains::Latch<bool>;   // the first value ends the node

inline constexpr size_t kChanTermCapacity = 1;

// Blocks SIGINT and SIGTERM in the calling thread (and in threads it
// starts afterwards).
void BlockTerminationSignals();

// The signal's name as the node prints it: "interrupt" (SIGINT),
// "terminated" (SIGTERM), else "signal <n>".
[[nodiscard]] std::string SignalName(int signo);

// Forwards SIGINT and SIGTERM to `chan` until destroyed. The signals must be
// blocked in every thread of the process (BlockTerminationSignals), or a
// thread without the mask may take them with their default action.
class TVTSignalSubscription {
 public:
  explicit TVTSignalSubscription(std::shared_ptr<TVTTermChan> chan);
  ~TVTSignalSubscription() = default;  // the jthread stops and joins
  TVTSignalSubscription(const TVTSignalSubscription&) = delete;
  TVTSignalSubscription& operator=(const TVTSignalSubscription&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace vt_cluster_state
