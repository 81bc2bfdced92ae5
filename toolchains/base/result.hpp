// Error results. Every operation that can fail returns Result<T>: the value,
// or an Error carrying the message text that the caller logs and a kind that
// callers branch on. Nothing is thrown across module boundaries.
//
// The kind is set where the error is first built (the network code sets it
// for the failures its callers act on); wrapping an error in a longer text
// keeps its kind only when the wrapper passes it on. Code decides on kinds,
// never on texts: the texts are what the logs show and may carry details.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace toolchains {

enum class ErrorKind {
  kOther,
  kTimeout,        // a deadline passed; the connection is still usable for reads
  kEof,            // the peer ended the stream cleanly ("EOF")
  kUnexpectedEof,  // the stream was cut inside a record ("unexpected EOF")
  kClosed,         // this end was closed ("use of closed network connection")
  kPeerGone,       // the peer went away under a send or receive (reset, broken pipe)
  kExhausted,      // the system ran short of descriptors, memory or buffers; retry later
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] bool Is(ErrorKind kind) const { return kind_ == kind; }

 private:
  std::string message_;
  ErrorKind kind_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Result of an operation that has no value: Status ok = {}; or Fail("...").
using Status = Result<void>;

[[nodiscard]] inline std::unexpected<Error> Fail(std::string message,
                                                 ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

}  // namespace toolchains
