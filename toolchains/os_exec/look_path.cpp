/*
 * Resolves a program name to a path that can be executed. A name containing a slash is checked as
 * it stands; otherwise the PATH entries are tried from left to right and the first executable
 * match decides the result.
 */
#include "toolchains/os_exec/look_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "toolchains/base/go_format.hpp"
#include "toolchains/file_tools/path_error.hpp"

namespace toolchains::os_exec {
namespace {

// The reason `path` cannot be executed, or nothing when it can.
Status CheckExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return file_tools::PathError("stat", path, errno);
  // Directories usually carry execute permission too, meaning search, so the access check alone
  // would accept them.
  if (S_ISDIR(st.st_mode)) return Fail(std::strerror(EISDIR));
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return Fail(std::strerror(errno));
  return {};
}

std::unexpected<Error> LookupError(const std::string& file, std::string_view reason) {
  return Fail("exec: " + QuoteText(file) + ": " + std::string(reason));
}

}  // namespace

Result<std::string> LookPath(const std::string& file) {
  if (file.find('/') != std::string::npos) {
    if (auto ok = CheckExecutable(file); !ok) return LookupError(file, ok.error().message());
    return file;
  }
  const char* env = std::getenv("PATH");
  const std::string_view search = env != nullptr ? env : "";
  size_t start = 0;
  // The bound includes size() so that a trailing colon yields its empty entry: "/bin:" gives
  // "/bin", then "" at start 5.
  while (start <= search.size() && !search.empty()) {
    size_t end = search.find(':', start);
    if (end == std::string_view::npos) end = search.size();
    std::string dir(search.substr(start, end - start));
    start = end + 1;
    // An empty entry is the current directory.
    const std::string candidate =
        dir.empty() ? file : (dir.back() == '/' ? dir + file : dir + "/" + file);
    if (!CheckExecutable(candidate)) continue;
    // A match through a relative entry ends the search with an error, even if a later entry has
    // the program.
    if (candidate.front() != '/') {
      return LookupError(file, "cannot run executable found relative to current directory");
    }
    return candidate;
  }
  return LookupError(file, "executable file not found in $PATH");
}

}  // namespace toolchains::os_exec
