/*
 * Implements Unix stream sockets on non-blocking connections: Read and WriteAll try the system
 * call first and wait in WaitFd only when it reports EAGAIN, which is where the deadline applies.
 * ReadFull is built on Read. The listener's Accept polls its socket together with a pipe, and
 * Close writes to that pipe to stop it.
 */
#include "toolchains/net_tools/unix_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "toolchains/net_tools/conn.hpp"

namespace toolchains::net {
namespace {

ErrorKind PeerKind(int err) {
  return err == EPIPE || err == ECONNRESET ? ErrorKind::kPeerGone : ErrorKind::kOther;
}

std::string ErrnoText(std::string_view op, const std::string& path, int err) {
  std::string text(op);
  if (!path.empty()) text += " " + path;
  text += ": ";
  text += std::strerror(err);
  return text;
}

// The path must fit with its terminating zero, which the copy includes. On Linux sun_path holds
// 108 bytes, so 107 characters pass and 108 are refused rather than cut short.
Result<sockaddr_un> AddressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return Fail("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace

Result<std::unique_ptr<UnixConn>> UnixConn::Dial(const std::string& path, Deadline deadline) {
  auto addr = AddressOf(path);
  if (!addr) return std::unexpected(addr.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(ErrnoText("dial unix", path, errno));
  // From here on conn owns fd, so the error returns below close it.
  auto conn = std::unique_ptr<UnixConn>(new UnixConn(fd));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) return conn;
  if (errno != EINPROGRESS && errno != EAGAIN) return Fail(ErrnoText("dial unix", path, errno));
  if (auto waited = WaitFd(fd, POLLOUT, deadline); !waited) return std::unexpected(waited.error());
  int err = 0;
  socklen_t len = sizeof(err);
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return Fail(ErrnoText("dial unix", path, err));
  return conn;
}

// Takes ownership of fd. Read and WriteAll depend on O_NONBLOCK: without it recv or send could
// block past the deadline. The other status flags are kept.
std::unique_ptr<UnixConn> UnixConn::FromFd(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<UnixConn>(new UnixConn(fd));
}

UnixConn::~UnixConn() { Close(); }

void UnixConn::Close() {
  // The exchange lets one caller get the descriptor, so a second Close, or the destructor after
  // Close, does nothing. Shutdown precedes close because closing alone doesn't wake a thread that
  // is polling the descriptor.
  const int fd = std::atomic_ref<int>(fd_).exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

// Data that has already arrived is returned without consulting the deadline.
Result<size_t> UnixConn::Read(std::span<char> buf, Deadline deadline) {
  for (;;) {
    const int fd = std::atomic_ref<int>(fd_).load();
    if (fd < 0) return FailClosed();
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    // With an empty buf a zero result says nothing about the stream, so it isn't taken for its
    // end.
    if (n == 0) return buf.empty() ? Result<size_t>(0) : FailEof();
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(ErrnoText("read", "", errno), PeerKind(errno));
    if (auto waited = WaitFd(fd, POLLIN, deadline); !waited) return std::unexpected(waited.error());
  }
}

// The end of the stream counts as a clean EOF only before the first byte. For an 8-byte buffer, a
// stream ending after 3 bytes gives the unexpected-EOF error, and one ending at 0 gives EOF. An
// empty buffer succeeds without touching the socket.
Status UnixConn::ReadFull(std::span<char> buf, Deadline deadline) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = Read(buf.subspan(done), deadline);
    if (!n)
      return done > 0 && n.error().Is(ErrorKind::kEof) ? FailUnexpectedEof()
                                                       : std::unexpected(n.error());
    done += *n;
  }
  return {};
}

// Loops because send may take only part of the data; after an error, some of it may already have
// gone out.
Status UnixConn::WriteAll(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    const int fd = std::atomic_ref<int>(fd_).load();
    if (fd < 0) return FailClosed();
    // MSG_NOSIGNAL makes a vanished peer show up as EPIPE instead of a SIGPIPE, which by default
    // would end the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Fail(ErrnoText("write", "", errno), PeerKind(errno));
    if (auto waited = WaitFd(fd, POLLOUT, deadline); !waited)
      return std::unexpected(waited.error());
  }
  return {};
}

UnixListener::UnixListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

// The old file is unlinked first because bind fails on an existing path, even if nobody listens on
// it any more.
Result<std::unique_ptr<UnixListener>> UnixListener::Listen(const std::string& path, unsigned mode) {
  auto addr = AddressOf(path);
  if (!addr) return std::unexpected(addr.error());
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoText("listen unix", path, errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::listen(fd, 128) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(ErrnoText("listen unix", path, err));
  }
  if (mode != kModeFromUmask) ::chmod(path.c_str(), mode);
  return std::unique_ptr<UnixListener>(new UnixListener(fd, path));
}

UnixListener::~UnixListener() {
  Close();
  ::close(fd_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

Result<std::unique_ptr<UnixConn>> UnixListener::Accept() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText("accept", path_, errno));
    }
    // Checked before accepting, so closing wins over a client that is already queued.
    if (fds[1].revents) return FailClosed();
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) return UnixConn::FromFd(conn);
    if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
      return Fail(ErrnoText("accept", path_, errno));
  }
}

// The byte is never read back, so the pipe stays readable and later Accept calls fail too.
void UnixListener::Close() {
  if (wake_[1] >= 0 && ::write(wake_[1], "x", 1) == 1) ::unlink(path_.c_str());
}

}  // namespace toolchains::net
