/*
 * Connects OpenSSL's byte reads and writes to a non-blocking socket, with a SocketBioState shared
 * between the callbacks and their caller. A full or empty socket becomes a BIO retry flag, while
 * other failures leave their errno in the state. Incoming bytes also pass through RecordTracker,
 * which shows where in a record the stream ended. The caller must run StartCall before each SSL
 * call, since BioWrite reads write_errno to choose between retry and failure.
 */
#include "toolchains/net_tools/socket_bio.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace toolchains::net {

void RecordTracker::Consume(const unsigned char* data, size_t n) {
  while (n > 0) {
    if (body_left_ > 0) {
      const size_t take = std::min(n, body_left_);
      body_left_ -= take;
      data += take;
      n -= take;
      continue;
    }
    header_[header_have_++] = *data++;
    --n;
    if (header_have_ == sizeof header_) {
      // The length is big-endian: bytes 01 and 00 give 256 body bytes. A length of 0 leads
      // straight to the next header.
      body_left_ = (static_cast<size_t>(header_[3]) << 8) | header_[4];
      header_have_ = 0;
    }
  }
}

// Keeps out_sent when the socket is full, so the next call resumes where this one stopped; out is
// emptied only when all is sent.
bool SocketBioState::FlushOut() {
  while (out_sent < out.size()) {
    const ssize_t n = ::send(fd, out.data() + out_sent, out.size() - out_sent, MSG_NOSIGNAL);
    if (n >= 0) {
      out_sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) write_errno = errno;
    return false;
  }
  out.clear();
  out_sent = 0;
  return true;
}

namespace {

SocketBioState* StateOf(BIO* bio) { return static_cast<SocketBioState*>(BIO_get_data(bio)); }

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

int BioWrite(BIO* bio, const char* data, int len) {
  SocketBioState* st = StateOf(bio);
  BIO_clear_retry_flags(bio);
  if (st->gather) {
    // Claims the whole length at once, so SSL_write does not meet a full socket while gathering.
    st->out.append(data, static_cast<size_t>(len));
    return len;
  }
  if (!st->FlushOut()) {  // kept records go first
    if (st->write_errno == 0) BIO_set_retry_write(bio);
    return -1;
  }
  for (;;) {
    const ssize_t n = ::send(st->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (WouldBlock(errno)) {
      BIO_set_retry_write(bio);
    } else {
      st->write_errno = errno;
    }
    return -1;
  }
}

int BioRead(BIO* bio, char* data, int len) {
  SocketBioState* st = StateOf(bio);
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::recv(st->fd, data, static_cast<size_t>(len), 0);
    if (n > 0) {
      st->tracker.Consume(reinterpret_cast<const unsigned char*>(data), static_cast<size_t>(n));
      return static_cast<int>(n);
    }
    if (n == 0) {
      if (!st->eof) st->eof_inside_record = !st->tracker.AtBoundary();
      st->eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (WouldBlock(errno)) {
      BIO_set_retry_read(bio);
    } else {
      st->read_errno = errno;
    }
    return -1;
  }
}

long BioCtrl(BIO* bio, int cmd, long /*num*/, void* /*ptr*/) {
  switch (cmd) {
    // OpenSSL flushes during a handshake and takes 0 as a failure.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return StateOf(bio)->eof ? 1 : 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  // BIO_read and BIO_write refuse a BIO that is not marked initialised.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* MakeMethod() {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vt tcp socket");
  if (m == nullptr) return nullptr;
  BIO_meth_set_write(m, BioWrite);
  BIO_meth_set_read(m, BioRead);
  BIO_meth_set_ctrl(m, BioCtrl);
  BIO_meth_set_create(m, BioCreate);
  return m;
}

}  // namespace

BIO* NewSocketBio(SocketBioState* state) {
  static BIO_METHOD* const method = MakeMethod();  // lives as long as the process
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio != nullptr) BIO_set_data(bio, state);
  return bio;
}

}  // namespace toolchains::net
