#include "toolchains/file_tools/path_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace toolchains::file_tools {

std::string PathErrorText(std::string_view op, std::string_view path, int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text (maybe not into buf).
  const char* reason = ::strerror_r(err, buf, sizeof buf);
  return fmt::format("{} {}: {}", op, path, reason);
}

std::unexpected<Error> PathError(std::string_view op, std::string_view path, int err) {
  return Fail(PathErrorText(op, path, err));
}

}  // namespace toolchains::file_tools
