/*
 * Appends timestamped lines to a log file and keeps up with its rotation. LogOpen opens the
 * descriptor, hands it to a new logger and then sets the owner. Write formats a line, lets
 * FollowRotation swap the descriptor if the path now names another file, and appends, all under
 * one mutex. That mutex guards the descriptor and the package name. Close sets the descriptor to
 * -1, which later writes take as closed.
 */
#include "toolchains/log_tools/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "toolchains/file_tools/file_owner.hpp"
#include "toolchains/file_tools/path_error.hpp"

namespace toolchains::log_tools {
namespace {

// Both "vc.log" and "/vc.log" give an empty string.
std::string DirectoryPart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// tm counts years from 1900 and months from 0. An empty package name still leaves its blank
// behind, so three blanks then precede the id.
std::string FormatLine(const struct tm& t, std::string_view package_name, int event_id,
                       std::string_view msg) {
  return fmt::format("[{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}]  {} {} {}\n", t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, package_name,
                     event_id, msg);
}

}  // namespace

std::string FormatLogLineForTest(const struct tm& local_time, std::string_view package_name,
                                 int event_id, std::string_view msg) {
  return FormatLine(local_time, package_name, event_id, msg);
}

TLogger::TLogger(std::string path, int fd)
    : file_path_(std::move(path)),
      file_handle_(fd),
      rotation_directory_(DirectoryPart(file_path_)) {}

TLogger::~TLogger() { Close(); }

void TLogger::Write(int event_id, std::string_view msg) {
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  MutexLock lock(&mu_);
  // Formatted under the lock because SetPackageName may change the name from another thread.
  const std::string line = FormatLine(local, package_name_, event_id, msg);
  if (file_handle_ < 0) return;
  FollowRotation();
  std::string_view rest = line;
  // One write(2) for the line; a short write (disk nearly full) appends the
  // rest while the lock is still held, so lines never interleave.
  while (!rest.empty()) {
    const ssize_t n = ::write(file_handle_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void TLogger::FollowRotation() {
  struct stat at_path {};
  struct stat open_file {};
  if (::stat(file_path_.c_str(), &at_path) != 0 || ::fstat(file_handle_, &open_file) != 0) return;
  if (at_path.st_dev == open_file.st_dev && at_path.st_ino == open_file.st_ino) return;
  // Opening a FIFO for writing blocks until it has a reader, and here that would happen with the
  // mutex held.
  if (!S_ISREG(at_path.st_mode)) return;
  // The new file is the rotation's (its owner and mode are the rotation's
  // choice): it is opened, never created here.
  int fd;
  do {
    fd = ::open(file_path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // The old descriptor is given up only once the new one is open, so after a failed open the line
  // still goes to the old file and the next Write tries again.
  if (fd < 0) return;
  ::close(file_handle_);
  file_handle_ = fd;
}

void TLogger::Close() {
  MutexLock lock(&mu_);
  if (file_handle_ >= 0) {
    ::close(file_handle_);
    file_handle_ = -1;
  }
}

LogFn TLogger::LogCallback() {
  return [this](int code, std::string_view msg) { Log(code, msg); };
}

void TLogger::SetPackageName(std::string name) {
  MutexLock lock(&mu_);
  package_name_ = std::move(name);
}

Result<std::unique_ptr<TLogger>> LogOpen(const std::string& path, uid_t uid, gid_t gid) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return file_tools::PathError("open", path, errno);
  std::unique_ptr<TLogger> logger(new TLogger(path, fd));
  if (auto owned = file_tools::ChownFd(fd, {.Uid = uid, .Gid = gid}, path); !owned) {
    logger->Close();
    return std::unexpected(owned.error());
  }
  return logger;
}

}  // namespace toolchains::log_tools
