/*
 * Listens on an IPv4 address and hands out accepted sockets as server-side TlsConn objects. Accept
 * polls the listening socket together with an eventfd; Close sets closed_ and then writes to that
 * eventfd, so a blocked Accept wakes and sees the flag. Both descriptors stay open until the
 * destructor, which must not run while a thread is still in Accept.
 */
#include "toolchains/net_tools/tls_listener.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "toolchains/net_tools/tls_error.hpp"

namespace toolchains::net {
namespace {

std::string ListenError(const std::string& addr, const char* step, int err) {
  return "listen tcp " + addr + ": " + step + ": " + ErrnoText(err);
}

// Errors after which the next connection can still be accepted at once.
bool RetryAccept(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED ||
         err == EPROTO;
}

// Errors that last while the process or the system is short of descriptors,
// memory or buffers: accepting again at once would fail the same way.
bool ShortOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS;
}

}  // namespace

TlsListener::TlsListener(int fd, int wake_fd, uint16_t port, std::string addr,
                         std::shared_ptr<const TlsServerContext> ctx)
    : fd_(fd), wake_fd_(wake_fd), port_(port), addr_(std::move(addr)), ctx_(std::move(ctx)) {}

Result<std::unique_ptr<TlsListener>> TlsListener::Listen(
    const std::string& host, uint16_t port, std::shared_ptr<const TlsServerContext> ctx) {
  const std::string want = host + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return Fail("listen tcp " + want + ": not an IPv4 address");
  }
  // Non-blocking, because a connection can vanish between poll and accept4; a blocking accept
  // would then hang where Close can't wake it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ListenError(want, "socket", errno));
  const int one = 1;
  socklen_t len = sizeof addr;
  // Names the first step that failed, or stays null. The chain stops there, and the eventfd is
  // skipped as well, so errno still belongs to that step when it is saved below.
  const char* step = nullptr;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    step = "setsockopt";
  } else if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    step = "bind";
  } else if (::listen(fd, SOMAXCONN) != 0) {
    step = "listen";
  } else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    step = "getsockname";
  }
  const int wake_fd = step ? -1 : ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (step == nullptr && wake_fd < 0) step = "eventfd";
  if (step != nullptr) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Fail(ListenError(want, step, err));
  }
  // getsockname has refilled addr, so for a requested port 0 this is the port the kernel picked.
  const uint16_t bound = ntohs(addr.sin_port);
  return std::unique_ptr<TlsListener>(
      new TlsListener(fd, wake_fd, bound, host + ":" + std::to_string(bound), std::move(ctx)));
}

TlsListener::~TlsListener() {
  Close();
  ::close(wake_fd_);
  ::close(fd_);
}

Result<std::unique_ptr<TlsConn>> TlsListener::Accept() {
  for (;;) {
    if (closed_.load()) return FailClosed();
    pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                     {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
    // An interrupted poll falls through on purpose: accept4 then either finds a connection or
    // fails with EAGAIN, which loops.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      return Fail("accept tcp " + addr_ + ": poll: " + ErrnoText(errno));
    }
    if (closed_.load()) return FailClosed();
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd =
        ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (RetryAccept(err)) continue;
      return Fail("accept tcp " + addr_ + ": accept: " + ErrnoText(err),
                  ShortOfResources(err) ? ErrorKind::kExhausted : ErrorKind::kOther);
    }
    return TlsConn::FromSocket(fd, ctx_->native_handle(), TlsConn::Role::kServer, peer);
  }
}

void TlsListener::Close() {
  // Only the first call writes. The flag is set before the write, so an Accept woken by it finds
  // closed_ true.
  if (closed_.exchange(true)) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

}  // namespace toolchains::net
