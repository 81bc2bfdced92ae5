/*
 * Blocks SIGINT and SIGTERM and collects them in a polling thread that passes their numbers to a
 * queue. Blocking and waiting use the same set from TerminationSignals, so the two cannot drift
 * apart.
 */
#include "toolchains/process_start/termination_signals.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace toolchains::process_start {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// How often the forwarding thread looks at its stop token.
constexpr long kStopCheckNanos = 100'000'000;

}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return fmt::format("signal {}", signo);
  }
}

// The thread's function owns a share of the queue, which keeps it alive while the thread runs.
TSignalSubscription::TSignalSubscription(std::shared_ptr<TTermChan> chan)
    : thread_([chan = std::move(chan)](std::stop_token stop) {
        ::pthread_setname_np(::pthread_self(), "signal-notify");
        const sigset_t set = TerminationSignals();
        const timespec wait{0, kStopCheckNanos};
        while (!stop.stop_requested()) {
          // Returns -1 on a timeout, so signo > 0 means a signal was taken. The 0.1 s limit bounds
          // how long destruction waits for an idle thread.
          const int signo = ::sigtimedwait(&set, nullptr, &wait);
          if (signo > 0) (void)chan->try_push(signo);  // full: the signal is dropped
        }
      }) {}

}  // namespace toolchains::process_start
