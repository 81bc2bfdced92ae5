// Error results. Every operation that can fail returns Result<T>: the value,
// or an Error carrying the message text that the caller logs. Nothing is
// thrown across module boundaries.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace toolchains {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  [[nodiscard]] const std::string& message() const { return message_; }

 private:
  std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Result of an operation that has no value: Status ok = {}; or Fail("...").
using Status = Result<void>;

[[nodiscard]] inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace toolchains
