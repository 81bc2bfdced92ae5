/*
 * Wraps open, read, write and close so that callers see either a complete transfer or an error.
 * OpenFile hands its descriptor to a UniqueFd, whose destructor closes it, while WriteAll and
 * ReadAll only borrow a plain descriptor.
 */
#include "toolchains/file_tools/fd_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "toolchains/file_tools/path_error.hpp"

namespace toolchains::file_tools {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test, a self-move would close the descriptor and leave the object empty.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() { Close(); }

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  // Linux releases the descriptor even when close reports EINTR: no retry.
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

Result<UniqueFd> OpenFile(const std::string& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);
  return UniqueFd(fd);
}

Status WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    // A short write only advances the view: if 16 of 100 bytes were taken, the next round offers
    // the other 84.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadAll(int fd, std::string_view path) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace toolchains::file_tools
