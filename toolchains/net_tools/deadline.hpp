// Deadlines for socket I/O, in the manner of a read or write deadline: an
// operation that has not finished by the deadline fails with "i/o timeout".
// A default Deadline never expires.
#pragma once

#include <chrono>
#include <optional>

#include "toolchains/base/result.hpp"

namespace toolchains::net {

using Clock = std::chrono::steady_clock;

class Deadline {
 public:
  Deadline() = default;  // never expires
  static Deadline At(Clock::time_point when) { return Deadline(when); }
  static Deadline After(Clock::duration d) { return Deadline(Clock::now() + d); }

  [[nodiscard]] bool IsSet() const { return when_.has_value(); }
  [[nodiscard]] bool Expired() const { return when_ && Clock::now() >= *when_; }
  // Milliseconds left for poll(): -1 when unset, 0 when expired.
  [[nodiscard]] int PollTimeoutMs() const;

 private:
  explicit Deadline(Clock::time_point when) : when_(when) {}
  std::optional<Clock::time_point> when_;
};

inline constexpr const char* kTimeoutText = "i/o timeout";

[[nodiscard]] inline std::unexpected<Error> FailTimeout() {
  return Fail(kTimeoutText, ErrorKind::kTimeout);
}
[[nodiscard]] inline bool IsTimeout(const Error& e) { return e.Is(ErrorKind::kTimeout); }

// Waits until `fd` is ready for `events` (POLLIN/POLLOUT) or the deadline
// passes (error "i/o timeout"). Retries on EINTR. A hang-up or error on the
// descriptor counts as ready: the following read or write reports it.
[[nodiscard]] Status WaitFd(int fd, short events, const Deadline& deadline);

}  // namespace toolchains::net
