// Small descriptor helpers shared by the file operations: an owning
// descriptor, whole-buffer writes and whole-file reads that retry on EINTR
// and short transfers. Errors carry "<op> <path>: <reason>" texts.
// A UniqueFd is owned by one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "toolchains/base/result.hpp"

namespace toolchains::file_tools {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Closes now; returns close(2)'s errno, or 0.
  int Close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; error "open <path>: <reason>".
[[nodiscard]] Result<UniqueFd> OpenFile(const std::string& path, int flags, unsigned mode = 0);

// Writes all of `data`; error "write <path>: <reason>".
[[nodiscard]] Status WriteAll(int fd, std::string_view data, std::string_view path);

// Reads to end of file; error "read <path>: <reason>".
[[nodiscard]] Result<std::string> ReadAll(int fd, std::string_view path);

}  // namespace toolchains::file_tools
