/*
 * Runs TLS over a non-blocking socket and makes its calls wait up to a deadline. Handshake, Read
 * and Write go through RunSsl, which tries the SSL call under ssl_mu_ and releases that mutex
 * while it polls, so a waiting reader does not hold up a writer. Read and the write calls finish
 * the handshake first. WriteFrames alternates Gather, which encrypts frames into memory, with
 * Flush, which sends them. write_mu_ is taken before ssl_mu_ and keeps a frame's retries free of
 * other writes. Shut sets closed_ under ssl_mu_, after which no new SSL read or write starts.
 */
#include "toolchains/net_tools/tls_conn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "toolchains/net_tools/tls_error.hpp"

namespace toolchains::net {
namespace {

std::string IpText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

std::string AddrText(const sockaddr_in& a) {
  return IpText(a) + ":" + std::to_string(ntohs(a.sin_port));
}

std::string LocalAddrOf(int fd) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return "0.0.0.0:0";
  return AddrText(local);
}

}  // namespace

TlsConn::TlsConn(int fd, std::string local_addr, const sockaddr_in& peer)
    : fd_(fd),
      local_addr_(std::move(local_addr)),
      remote_ip_(IpText(peer)),
      remote_addr_(AddrText(peer)),
      bio_state_(fd) {}

Result<std::unique_ptr<TlsConn>> TlsConn::FromSocket(int fd, SSL_CTX* ctx, Role role,
                                                     const sockaddr_in& peer) {
  // The object owns fd from here on, so each error return below closes the descriptor through the
  // destructor.
  std::unique_ptr<TlsConn> conn(new TlsConn(fd, LocalAddrOf(fd), peer));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return Fail("set non-blocking: " + ErrnoText(errno));
  }
  const int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return Fail("set TCP_NODELAY: " + ErrnoText(errno));
  }
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return Fail("tls: creating connection: " + DrainSslErrors());
  // Declared after conn so that an error return unlocks it before the destructor runs, whose Close
  // takes the same mutex.
  MutexLock lock(&conn->ssl_mu_);
  conn->ssl_ = ssl;
  BIO* bio = NewSocketBio(&conn->bio_state_);
  if (bio == nullptr) return Fail("tls: creating socket BIO: " + DrainSslErrors());
  SSL_set_bio(ssl, bio, bio);  // the SSL object owns the BIO
  if (role == Role::kServer) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
  }
  return conn;
}

TlsConn::~TlsConn() {
  Close();
  SSL_free(ssl_);
  ::close(fd_);
}

template <typename Op>
Result<int> TlsConn::RunSsl(Op op, const Deadline& deadline) {
  for (;;) {
    int want = 0;
    {
      MutexLock lock(&ssl_mu_);
      if (closed_.load()) return FailClosed();
      bio_state_.StartCall();
      // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier call
      // would distort the result.
      ERR_clear_error();
      const int ret = op();
      if (ret > 0) return ret;
      const int err = SSL_get_error(ssl_, ret);
      // The direction comes from OpenSSL, not from the operation: a read may have to wait for the
      // socket to take output.
      if (err == SSL_ERROR_WANT_READ) {
        want = POLLIN;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        want = POLLOUT;
      } else {
        return std::unexpected(
            MapSslFailure(ssl_, err, bio_state_, local_addr_ + "->" + remote_addr_));
      }
    }
    const Status ready = WaitFd(fd_, static_cast<short>(want), deadline);
    // Checked before ready, since a close on another thread ends the wait and is to be reported as
    // a close.
    if (closed_.load()) return FailClosed();
    if (!ready) return std::unexpected(ready.error());
  }
}

Status TlsConn::Handshake(const Deadline& deadline) {
  if (handshake_done_.load()) return {};
  DeadlineLock lock(&handshake_mu_, deadline);
  if (!lock.owns()) return FailTimeout();
  // Another caller may have finished the handshake while this one waited for the lock.
  if (handshake_done_.load()) return {};
  if (handshake_error_) return std::unexpected(*handshake_error_);
  auto done = RunSsl([this] { return SSL_do_handshake(ssl_); }, deadline);
  if (done) {
    handshake_done_.store(true);
    return {};
  }
  // A timeout is not kept, so a later call can resume the handshake with a new deadline; any other
  // error is returned again to later callers.
  if (!IsTimeout(done.error())) handshake_error_ = done.error();
  return std::unexpected(done.error());
}

Result<size_t> TlsConn::Read(std::span<char> buf, const Deadline& deadline) {
  if (closed_.load()) return FailClosed();
  if (auto hs = Handshake(deadline); !hs) return std::unexpected(hs.error());
  if (buf.empty()) return 0;
  const int len = static_cast<int>(std::min<size_t>(buf.size(), INT_MAX));
  auto n = RunSsl([&] { return SSL_read(ssl_, buf.data(), len); }, deadline);
  if (!n) return std::unexpected(n.error());
  return static_cast<size_t>(*n);
}

Status TlsConn::Write(std::string_view frame, const Deadline& deadline) {
  if (closed_.load()) return FailClosed();
  if (auto hs = Handshake(deadline); !hs) return hs;
  if (frame.size() > INT_MAX) {
    return Fail("write: frame of " + std::to_string(frame.size()) + " bytes is too large");
  }
  DeadlineLock lock(&write_mu_, deadline);
  if (!lock.owns()) return FailTimeout();
  if (closed_.load()) return FailClosed();
  if (frame.empty()) return {};
  const int len = static_cast<int>(frame.size());
  auto n = RunSsl([&] { return SSL_write(ssl_, frame.data(), len); }, deadline);
  // Even a timeout ends the connection: part of the record may already be sent, so the stream
  // could not go on with a different frame.
  if (!n) return CloseAfterFailedWrite(std::unexpected(n.error()));
  return {};
}

Status TlsConn::WriteFrames(std::span<const std::string_view> frames, const Deadline& deadline,
                            size_t* written) {
  *written = 0;
  if (closed_.load()) return FailClosed();
  if (auto hs = Handshake(deadline); !hs) return hs;
  DeadlineLock lock(&write_mu_, deadline);
  if (!lock.owns()) return FailTimeout();
  if (closed_.load()) return FailClosed();
  std::vector<size_t> ends;
  size_t next = 0;
  while (next < frames.size()) {
    const Status sealed = Gather(frames, &next, &ends);
    // Frames sealed before a failure still go out.
    Status sent = Flush(ends, deadline, written);
    if (sent && !sealed) sent = sealed;
    if (!sent) return CloseAfterFailedWrite(std::move(sent));
  }
  return {};
}

Status TlsConn::Gather(std::span<const std::string_view> frames, size_t* next,
                       std::vector<size_t>* ends) {
  MutexLock lock(&ssl_mu_);
  if (closed_.load()) return FailClosed();
  ends->clear();
  bio_state_.StartCall();
  bio_state_.gather = true;
  Status status;
  // The limit is tested before a frame is added, so the last one may carry the total past
  // kGatherBytes.
  while (*next < frames.size() && bio_state_.OutPending() < kGatherBytes) {
    const std::string_view frame = frames[*next];
    if (frame.size() > INT_MAX) {
      status = Fail("write: frame of " + std::to_string(frame.size()) + " bytes is too large");
      break;
    }
    ERR_clear_error();
    const int ret =
        frame.empty() ? 1 : SSL_write(ssl_, frame.data(), static_cast<int>(frame.size()));
    if (ret <= 0) {
      status = std::unexpected(MapSslFailure(ssl_, SSL_get_error(ssl_, ret), bio_state_,
                                             local_addr_ + "->" + remote_addr_));
      break;
    }
    // End offset of this frame in out; an empty frame adds no bytes and repeats the offset before
    // it.
    ends->push_back(bio_state_.out.size());
    ++*next;
  }
  bio_state_.gather = false;
  return status;
}

Status TlsConn::Flush(const std::vector<size_t>& ends, const Deadline& deadline, size_t* written) {
  size_t sent = 0;  // bytes of the kept records known to be sent
  Status status;
  for (;;) {
    {
      MutexLock lock(&ssl_mu_);
      if (closed_.load()) {
        status = FailClosed();
        break;
      }
      bio_state_.StartCall();
      if (bio_state_.FlushOut()) {
        *written += ends.size();
        return {};
      }
      // Copied now because another SSL call may send the rest while this one waits, and FlushOut
      // then resets out_sent to 0.
      sent = bio_state_.out_sent;
      if (bio_state_.write_errno != 0) {
        status = std::unexpected(
            MapSslFailure(ssl_, SSL_ERROR_SYSCALL, bio_state_, local_addr_ + "->" + remote_addr_));
        break;
      }
    }
    status = WaitFd(fd_, POLLOUT, deadline);
    if (closed_.load()) status = FailClosed();
    if (!status) break;
  }
  // Counts whole frames only: ends of 100, 250 and 400 with 300 bytes sent add 2.
  for (size_t end : ends) *written += end <= sent ? 1 : 0;
  return status;
}

Status TlsConn::CloseAfterFailedWrite(Status failed) {
  // A close of this end that raced the write keeps its own word.
  if (closed_.load()) return FailClosed();
  // Sends no close_notify, so the peer does not take a broken-off write for an orderly end;
  // OpenSSL also rules out SSL_shutdown after a fatal error.
  Shut(false);
  return failed;
}

void TlsConn::Close() { Shut(true); }

bool TlsConn::HasBufferedInput() const {
  MutexLock lock(&ssl_mu_);
  // Also true for record bytes not decrypted yet, so a Read may still have to wait.
  return SSL_has_pending(ssl_) == 1;
}

void TlsConn::Shut(bool notify) {
  {
    MutexLock lock(&ssl_mu_);
    // The exchange lets only the first caller do the shutdown.
    if (closed_.exchange(true)) return;
    if (notify && ssl_ != nullptr && handshake_done_.load()) {
      bio_state_.StartCall();
      SSL_shutdown(ssl_);  // sends close_notify if the socket takes it now
      ERR_clear_error();
    }
  }
  // Records already in the socket still go out, then the end of the stream.
  ::shutdown(fd_, SHUT_RDWR);
}

// Asks the kernel for the TCP state, so the peer's end is noticed without reading, even while data
// is still unread. A failed query counts as ended.
bool TlsConn::PeerEnded() const {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  switch (info.tcpi_state) {
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
    case TCP_TIME_WAIT:
    case TCP_CLOSE:
      return true;
    default:
      return false;
  }
}

std::string TlsConn::Version() const {
  MutexLock lock(&ssl_mu_);
  return SSL_get_version(ssl_);
}

std::string TlsConn::CipherName() const {
  MutexLock lock(&ssl_mu_);
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
  // There is no cipher until one has been negotiated.
  return c == nullptr ? "" : SSL_CIPHER_get_name(c);
}

}  // namespace toolchains::net
