/*
 * Turns a steady-clock deadline into poll timeouts, worked out anew on each retry so that signals
 * do not lengthen the wait.
 */
#include "toolchains/net_tools/deadline.hpp"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace toolchains::net {

int Deadline::PollTimeoutMs() const {
  if (!when_) return -1;
  const auto left = *when_ - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up: with 0.4 ms left, a timeout of 0 would make poll give up before the deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

Status WaitFd(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, deadline.PollTimeoutMs());
    if (n > 0) return {};
    if (n == 0) return FailTimeout();
    if (errno != EINTR) return Fail(std::strerror(errno));
  }
}

}  // namespace toolchains::net
