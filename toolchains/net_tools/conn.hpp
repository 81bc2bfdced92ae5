// One stream connection as the cluster protocol uses it: frames go out whole
// and come back in chunks that never join two frames.
//
// Contract of every implementation:
//   - Write sends one frame whole. Concurrent Write calls are carried out one
//     after the other, each frame whole, never interleaved.
//   - Read returns the bytes of at most one written frame (a large frame may
//     take several reads; one read never holds bytes of two frames).
//   - Both honour the deadline they are given; a call that has not finished
//     by then fails with exactly "i/o timeout" (see IsTimeout). A read that
//     timed out leaves the connection usable.
//   - A write that fails, a time-out included, may have broken a frame off
//     in the stream: the transport closes the connection then (every later
//     call fails as closed, a waiting Read wakes), so no later frame can
//     follow the broken one. What it had already handed on still reaches
//     the peer; WriteFrames' `*written` counts those frames, and the caller
//     sends the rest again on another connection if it must.
//   - Failures carry the words callers test for: "EOF" (the peer ended the
//     stream cleanly; the text is exactly "EOF"), "unexpected EOF" (the stream
//     was cut inside a record), "broken pipe", "connection reset by peer",
//     "use of closed network connection" (this end was closed).
//   - Handshake completes whatever the transport does before data flows
//     (TLS: the handshake and its certificate checks), within the deadline;
//     a transport without one returns ok at once. Read and Write run it
//     first when it has not completed, so calling it is needed only to
//     bound it or to act on its outcome before the first read.
//   - Close may be called from any thread at any time, also while another
//     thread is blocked in Read or Write: that call returns promptly with
//     "use of closed network connection". Close is idempotent.
//
// Thread-safety: one reading thread plus any number of writing threads, and
// Close from anywhere. The object must outlive every call in flight; share it
// with std::shared_ptr when several threads use it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "toolchains/base/result.hpp"
#include "toolchains/net_tools/deadline.hpp"

namespace toolchains::net {

inline constexpr const char* kEofText = "EOF";
inline constexpr const char* kUnexpectedEofText = "unexpected EOF";
inline constexpr const char* kClosedText = "use of closed network connection";

// The failures above with their kinds (see result.hpp).
[[nodiscard]] inline std::unexpected<Error> FailEof() { return Fail(kEofText, ErrorKind::kEof); }
[[nodiscard]] inline std::unexpected<Error> FailUnexpectedEof() {
  return Fail(kUnexpectedEofText, ErrorKind::kUnexpectedEof);
}
[[nodiscard]] inline std::unexpected<Error> FailClosed() {
  return Fail(kClosedText, ErrorKind::kClosed);
}
// True for every way a stream can end under a reader: the peer's EOF (clean
// or cut), this end closed, or the peer gone.
[[nodiscard]] inline bool IsStreamEnd(const Error& e) {
  return e.Is(ErrorKind::kEof) || e.Is(ErrorKind::kUnexpectedEof) || e.Is(ErrorKind::kClosed) ||
         e.Is(ErrorKind::kPeerGone);
}

class Conn {
 public:
  virtual ~Conn() = default;

  // Completes the transport's handshake; ok at once when there is none or
  // it has already completed.
  [[nodiscard]] virtual Status Handshake(const Deadline& deadline) = 0;

  // Reads into `buf`; returns the byte count, > 0 unless `buf` is empty.
  [[nodiscard]] virtual Result<size_t> Read(std::span<char> buf, const Deadline& deadline) = 0;
  // Writes `frame` whole; an empty frame sends nothing.
  [[nodiscard]] virtual Status Write(std::string_view frame, const Deadline& deadline) = 0;
  // Writes the frames in order, each whole as Write writes it; a transport
  // may send several in one go. `*written` is the number of leading frames
  // that went out before a failure (all of them on success).
  [[nodiscard]] virtual Status WriteFrames(std::span<const std::string_view> frames,
                                           const Deadline& deadline, size_t* written);
  virtual void Close() = 0;
  // True when bytes already received wait to be read, so the next Read
  // returns without waiting on the peer. The reading thread only; a
  // transport that cannot tell answers false.
  [[nodiscard]] virtual bool HasBufferedInput() const { return false; }

  // The peer's IPv4 address, "a.b.c.d", and with its port, "a.b.c.d:port".
  [[nodiscard]] virtual std::string RemoteIP() const = 0;
  [[nodiscard]] virtual std::string RemoteAddr() const = 0;
};

}  // namespace toolchains::net
