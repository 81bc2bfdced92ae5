// TLogger: a program's one append-only text log.
//
// LogOpen opens (or creates, 0640 before the umask) the file for appending
// and gives it to uid:gid. Every Write formats one line
//   "[YYYY-MM-DD hh:mm:ss] " + " " + PackageName + " " + event_id + " " + msg + "\n"
// (local time) and appends it with one write(2): nothing is buffered, so a
// crash loses nothing already written, and the message is neither trimmed
// nor escaped. Write reports no error; a full disk or a closed log loses the
// line.
//
// Rotation: before each line, Write checks that the path still names the
// file it holds open. When a rotation has renamed the log away and created a
// new file at the path, Write opens that file and closes the old one; until
// the new file exists, lines still go to the renamed one. No line is lost
// and none is written twice.
//
// Thread-safety: Write, Log and Close may be called from any thread; one
// mutex makes each line one indivisible append. The logger owns that mutex,
// so it lives where LogOpen put it (behind the unique_ptr) and must outlive
// every callback made by LogCallback().
#pragma once

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "toolchains/base/log_fn.hpp"
#include "toolchains/base/result.hpp"
#include "toolchains/base/thread_annotations.hpp"

namespace toolchains::log_tools {

class TLogger {
 public:
  ~TLogger();
  TLogger(const TLogger&) = delete;
  TLogger& operator=(const TLogger&) = delete;

  // Appends one line; errors are ignored.
  void Write(int event_id, std::string_view msg) LOCKS_EXCLUDED(mu_);
  // Same as Write; the form the programs' callbacks use.
  void Log(int code, std::string_view msg) LOCKS_EXCLUDED(mu_) { Write(code, msg); }
  // Closes the file (its error is ignored); later writes are lost.
  void Close() LOCKS_EXCLUDED(mu_);

  // A log callback that writes to this logger.
  [[nodiscard]] LogFn LogCallback();

  // Written into every line after the timestamp; empty unless set.
  void SetPackageName(std::string name) LOCKS_EXCLUDED(mu_);
  [[nodiscard]] const std::string& FilePath() const { return file_path_; }
  // Directory part of FilePath (everything before the last "/").
  [[nodiscard]] const std::string& RotationDirectory() const { return rotation_directory_; }
  // 0 after LogOpen; Write does not consult it.
  [[nodiscard]] int DebugLvl() const { return debug_lvl_; }

 private:
  friend Result<std::unique_ptr<TLogger>> LogOpen(const std::string& path, uid_t uid, gid_t gid);
  TLogger(std::string path, int fd);
  // Switches to the file at file_path_ when it is not the one open.
  void FollowRotation() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  Mutex mu_;
  std::string package_name_ GUARDED_BY(mu_);
  const std::string file_path_;
  int file_handle_ GUARDED_BY(mu_) = -1;
  const int debug_lvl_ = 0;
  const std::string rotation_directory_;
};

// Opens the log at `path` for appending, creating it with 0640 (umask
// applies) when absent; an existing file keeps its content and mode. The
// directory is not created. Errors: "open <path>: <reason>" or
// "chown <path>: <reason>" (the file is closed again).
[[nodiscard]] Result<std::unique_ptr<TLogger>> LogOpen(const std::string& path, uid_t uid,
                                                       gid_t gid);

// The line Write appends, for a given local time (exposed for tests).
[[nodiscard]] std::string FormatLogLineForTest(const struct tm& local_time,
                                               std::string_view package_name, int event_id,
                                               std::string_view msg);

}  // namespace toolchains::log_tools
