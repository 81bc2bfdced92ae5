// TlsConn: one TLS connection over a non-blocking TCP socket, the Conn that
// links nodes, the relay and the operator tool.
//
// An OpenSSL SSL object must never be used by two threads at once, yet a
// connection has a reading thread while other threads write frames. So:
//   - ssl_mu_ is held only around each single SSL_* call (all non-blocking);
//   - waits for the socket happen in poll() outside that lock and honour
//     the caller's deadline;
//   - write_mu_ is held for a whole frame, so frames never interleave; a
//     frame is one SSL_write (records of at most 16 KB, none shared with
//     another frame), retried with the same arguments while the socket is
//     full;
//   - WriteFrames seals each frame with one SSL_write into the socket BIO's
//     gathering buffer (socket_bio.hpp) and sends up to kGatherBytes of
//     records in one send, so a burst of small frames costs few system
//     calls; the records, and what the peer reads, are those of one Write
//     per frame;
//   - a Read is one SSL_read, which returns bytes of one record at most, so
//     one chunk never joins two frames; read-ahead is on, so one recv
//     fetches as many records as the buffer takes.
// Failures carry the words of conn.hpp; tls_error.hpp builds them.
//
// Handshake: Handshake() runs it (server side: accept, client side:
// connect); the connection's own thread calls it, never an accept loop.
// Read and Write run it first when it has not completed yet. A failed
// handshake is final (later calls return its error); one that timed out
// resumes on the next call.
//
// A write that fails, including by time-out, may have broken a frame off
// in the stream, so it closes the connection (as Close, but without
// close_notify): the failing call returns its own error, every later call
// "use of closed network connection", and a thread waiting in Read wakes.
// The records that the socket had already taken still reach the peer,
// followed by the end of the stream. The frames of WriteFrames' `*written`
// are among them; the rest must go again on another connection.
//
// Close sends close_notify when it can without waiting, then shuts the
// socket down, which wakes any thread waiting in Read or Write. The socket
// descriptor itself is released by the destructor, once no call is in flight.
// PeerEnded tells, after Close, whether the peer has ended its side too: it
// read to the end of this end's stream and closed (or reset) the
// connection; a caller that must not overtake what it sent before waits
// for it.
//
// Thread-safety: as Conn. Version and CipherName may be called from any
// thread. The ForTest accessors take no lock.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "toolchains/base/thread_annotations.hpp"
#include "toolchains/net_tools/conn.hpp"
#include "toolchains/net_tools/deadline_mutex.hpp"
#include "toolchains/net_tools/socket_bio.hpp"

namespace toolchains::net {

class TlsConn final : public Conn {
 public:
  enum class Role { kServer, kClient };

  // Bytes of records WriteFrames gathers before one send.
  static constexpr size_t kGatherBytes = 64 * 1024;

  // Takes ownership of `fd`, a connected TCP socket (closed on failure too);
  // makes it non-blocking and sets TCP_NODELAY. `peer` is the remote address.
  // The handshake has not run yet.
  [[nodiscard]] static Result<std::unique_ptr<TlsConn>> FromSocket(int fd, SSL_CTX* ctx, Role role,
                                                                   const sockaddr_in& peer);
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  [[nodiscard]] Status Handshake(const Deadline& deadline) override;

  [[nodiscard]] Result<size_t> Read(std::span<char> buf, const Deadline& deadline) override;
  [[nodiscard]] Status Write(std::string_view frame, const Deadline& deadline) override;
  [[nodiscard]] Status WriteFrames(std::span<const std::string_view> frames,
                                   const Deadline& deadline, size_t* written) override;
  void Close() override;
  // Records (whole or in part) that read-ahead has taken off the socket.
  [[nodiscard]] bool HasBufferedInput() const override LOCKS_EXCLUDED(ssl_mu_);
  [[nodiscard]] std::string RemoteIP() const override { return remote_ip_; }
  [[nodiscard]] std::string RemoteAddr() const override { return remote_addr_; }
  [[nodiscard]] std::string LocalAddr() const { return local_addr_; }
  // True once the peer has closed or reset its side of the TCP stream.
  [[nodiscard]] bool PeerEnded() const;

  // After the handshake: "TLSv1.2" / "TLSv1.3", and the suite's OpenSSL name
  // ("ECDHE-RSA-AES256-GCM-SHA384").
  [[nodiscard]] std::string Version() const;
  [[nodiscard]] std::string CipherName() const;

  [[nodiscard]] int SocketForTest() const { return fd_; }
  [[nodiscard]] SSL* SslForTest() const { return ssl_; }

 private:
  TlsConn(int fd, std::string local_addr, const sockaddr_in& peer);

  // Calls `op` (one SSL_* call) under ssl_mu_ until it returns > 0, waiting
  // for the socket outside the lock; the mapped failure otherwise.
  template <typename Op>
  Result<int> RunSsl(Op op, const Deadline& deadline);

  // WriteFrames' two steps, under write_mu_. Gather seals frames from
  // `*next` on until kGatherBytes are kept, noting where each frame's
  // records end in the BIO's buffer. Flush sends the buffer and adds to
  // `*written` the frames whose records all went out.
  Status Gather(std::span<const std::string_view> frames, size_t* next, std::vector<size_t>* ends)
      EXCLUSIVE_LOCKS_REQUIRED(write_mu_);
  Status Flush(const std::vector<size_t>& ends, const Deadline& deadline, size_t* written)
      EXCLUSIVE_LOCKS_REQUIRED(write_mu_);
  // Returns `failed` after closing the connection (a failed write).
  Status CloseAfterFailedWrite(Status failed) EXCLUSIVE_LOCKS_REQUIRED(write_mu_);
  // Close, with close_notify when `notify`.
  void Shut(bool notify);

  const int fd_;
  const std::string local_addr_;
  const std::string remote_ip_;
  const std::string remote_addr_;

  mutable Mutex ssl_mu_;
  SSL* ssl_ = nullptr;                            // set once in FromSocket; used under ssl_mu_
  SocketBioState bio_state_ GUARDED_BY(ssl_mu_);  // touched only inside SSL calls

  DeadlineMutex handshake_mu_;
  std::atomic<bool> handshake_done_{false};
  std::optional<Error> handshake_error_ GUARDED_BY(handshake_mu_);

  DeadlineMutex write_mu_;  // held for a whole frame (or WriteFrames call)

  std::atomic<bool> closed_{false};
};

}  // namespace toolchains::net
