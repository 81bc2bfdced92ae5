// The pacing of an accept loop under pressure, as plain state so that the
// rules are tested without sockets.
//
// FaultEpisode turns a run of like failures into one report at its start
// and one at its end: Note() is true only for the first failure of a run;
// End() closes the run and returns how many failures it had (0 when none
// was open).
//
// AcceptBackoff: when accept fails for want of descriptors or memory (or a
// thread cannot be started), the loop waits before trying again: 100 ms,
// doubling up to 1 s while the shortage lasts; the first accept that
// succeeds resets it. A loop that retried at once would spin on the
// listening socket, which stays readable while the backlog is full.
//
// Not thread-safe: one instance per accept loop.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <utility>

namespace toolchains::net {

class FaultEpisode {
 public:
  bool Note() { return count_++ == 0; }
  size_t End() { return std::exchange(count_, 0); }
  [[nodiscard]] bool Open() const { return count_ > 0; }

 private:
  size_t count_ = 0;
};

class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{100};
  static constexpr std::chrono::milliseconds kMaxPause{1000};

  // A shortage: the pause before the next accept. `*starts_episode` is true
  // for the first shortage of a run.
  std::chrono::milliseconds OnShortage(bool* starts_episode) {
    *starts_episode = episode_.Note();
    const auto pause = next_;
    next_ = std::min(next_ * 2, kMaxPause);
    return pause;
  }
  // An accepted connection; returns the failures of the run it ends (0 when
  // there was none).
  size_t OnAccepted() {
    next_ = kFirstPause;
    return episode_.End();
  }

 private:
  FaultEpisode episode_;
  std::chrono::milliseconds next_ = kFirstPause;
};

}  // namespace toolchains::net
