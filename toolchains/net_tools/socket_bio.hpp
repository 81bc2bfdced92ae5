// The OpenSSL BIO under every TlsConn: a non-blocking TCP socket written with
// send(MSG_NOSIGNAL), so that writing to a peer that has gone away yields
// EPIPE instead of raising SIGPIPE, and read with recv.
//
// It also notes what the socket did during the current SSL call, for the
// error mapping of tls_error.hpp: the errno of a failed send or recv, and
// whether the peer ended the TCP stream, at a TLS record boundary or inside
// a record. To tell the two apart it follows the record headers of the bytes
// it reads (5-byte header, 2-byte length at offset 3).
//
// Gathering: while `gather` is set, the BIO keeps what OpenSSL writes in
// `out` instead of sending it, so that several records leave in one send
// (TlsConn::WriteFrames). Bytes kept in `out` always go to the socket before
// any later write, whichever SSL call makes it, so records keep their order.
//
// Internal to net_tools. Thread-safety: the state is used only inside SSL
// calls and FlushOut calls, which the owning TlsConn serialises.
#pragma once

#include <openssl/bio.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace toolchains::net {

// Follows TLS record framing over a byte stream.
class RecordTracker {
 public:
  void Consume(const unsigned char* data, size_t n);
  [[nodiscard]] bool AtBoundary() const { return header_have_ == 0 && body_left_ == 0; }

 private:
  unsigned char header_[5] = {};
  size_t header_have_ = 0;
  size_t body_left_ = 0;
};

struct SocketBioState {
  explicit SocketBioState(int socket_fd) : fd(socket_fd) {}

  // Forgets the errno values of the previous call.
  void StartCall() { read_errno = write_errno = 0; }

  // Sends what `out` still holds. True once it is all sent; false when the
  // socket is full (write_errno 0) or the send failed (write_errno set).
  [[nodiscard]] bool FlushOut();
  [[nodiscard]] size_t OutPending() const { return out.size() - out_sent; }

  const int fd;
  bool gather = false;
  std::string out;  // records kept while gathering, from out_sent on not yet sent
  size_t out_sent = 0;
  int read_errno = 0;   // errno of a failed recv during the current call
  int write_errno = 0;  // errno of a failed send during the current call
  bool eof = false;     // recv returned 0: the peer ended the stream (sticky)
  bool eof_inside_record = false;
  RecordTracker tracker;
};

// A BIO reading and writing state->fd. The BIO does not own `state` nor the
// descriptor; `state` must outlive it. nullptr when OpenSSL is out of memory.
[[nodiscard]] BIO* NewSocketBio(SocketBioState* state);

}  // namespace toolchains::net
