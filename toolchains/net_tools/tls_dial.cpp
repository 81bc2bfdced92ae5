/*
 * Turns a host and port into a TLS client connection whose handshake is complete. TlsDial resolves
 * the name, tries the addresses in the resolver's order, and gives the first socket that connects
 * to TlsConn. One deadline, started before the lookup, covers all attempts and the handshake, so
 * time spent on one address is gone for the next.
 */
#include "toolchains/net_tools/tls_dial.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "toolchains/net_tools/tls_error.hpp"

namespace toolchains::net {
namespace {

Result<std::vector<sockaddr_in>> Resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  // Fixing the family makes the sockaddr_in cast below valid; fixing the socket type keeps an
  // address from being listed once per type.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return Fail(std::string("lookup ") + host + ": " + ::gai_strerror(rc));
  }
  std::vector<sockaddr_in> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    sockaddr_in addr = *reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    addr.sin_port = htons(port);
    out.push_back(addr);
  }
  ::freeaddrinfo(found);
  if (out.empty()) return Fail("lookup " + host + ": no IPv4 address");
  return out;
}

// A connected non-blocking socket, or the reason ("connect: ...", "i/o timeout").
Result<int> Connect(const sockaddr_in& addr, const Deadline& deadline) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("socket: " + ErrnoText(errno));
  int err = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      // The socket turns writable when the attempt ends, whether it worked or not. SO_ERROR tells
      // which, replacing EINPROGRESS in err with 0 on success.
      if (auto ready = WaitFd(fd, POLLOUT, deadline); !ready) {
        ::close(fd);
        return std::unexpected(ready.error());
      }
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
  }
  if (err != 0) {
    ::close(fd);
    return Fail("connect: " + ErrnoText(err));
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<TlsConn>> TlsDial(const std::string& host, uint16_t port,
                                         const TlsClientContext& ctx,
                                         std::chrono::milliseconds timeout) {
  const std::string target = host + ":" + std::to_string(port);
  const Deadline deadline = Deadline::After(timeout);
  auto addrs = Resolve(host, port);
  if (!addrs) return Fail("dial tcp " + target + ": " + addrs.error().message());
  Error last("no address");
  for (const sockaddr_in& addr : *addrs) {
    auto fd = Connect(addr, deadline);
    if (!fd) {
      last = Error("dial tcp " + target + ": " + fd.error().message());
      continue;
    }
    // FromSocket owns the descriptor from here, even when it fails, so nothing is closed here. A
    // failure from this point on is final: further addresses are tried only when the TCP connect
    // fails.
    auto conn = TlsConn::FromSocket(*fd, ctx.native_handle(), TlsConn::Role::kClient, addr);
    if (!conn) return std::unexpected(conn.error());
    if (auto hs = (*conn)->Handshake(deadline); !hs) return std::unexpected(hs.error());
    return conn;
  }
  return std::unexpected(last);
}

}  // namespace toolchains::net
