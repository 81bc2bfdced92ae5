/*
 * Keeps timestamped copies of files under a configured root and copies them back on request.
 * Creating a backup takes a snapshot of the settings, makes the file's own directory, copies the
 * source in and then trims old copies. Reverting lists that same directory and tries the copies
 * from newest to oldest. Both trimming and reverting rely on sorted names being in order of age.
 */
#include "toolchains/file_tools/backup_store.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "toolchains/file_tools/file_read.hpp"
#include "toolchains/file_tools/file_write.hpp"
#include "toolchains/file_tools/path_error.hpp"

namespace toolchains::file_tools {
namespace {

std::mutex settings_mu;
// Call with settings_mu held; the reference is valid only under that lock, so the public accessors
// copy the value in or out.
BackupStoreSettings& SettingsLocked() {
  static BackupStoreSettings settings;
  return settings;
}

// Creating a backup needs both a root and a positive limit; missing either is enough to turn it
// off.
bool StoreOff(const BackupStoreSettings& s) {
  return s.global_path_backup.empty() || s.global_max_rbc_count <= 0;
}

// Like `mkdir -p`: creates the missing directories of `path` with `mode`.
Status MakeDirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // stat follows links, so a link to a directory counts as an existing directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  // Trailing slashes are passed over to find the real parent: for "/a/b/" the last other character
  // is at 3 and the slash before it at 2, so the parent is "/a".
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return {};  // "/" or ""
  const size_t slash = path.rfind('/', end);
  // A slash at 0 means the parent is "/", and no slash means the working directory; neither has to
  // be created.
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MakeDirAll(path.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Something else may have created the directory since the stat above, which counts as success.
    // The error is saved first because lstat can overwrite errno.
    const int err = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, err);
  }
  return {};
}

// Entry names of a directory sorted by name, without "." and "..".
Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return PathError("open", path, errno);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir promises no order, and callers take the first name as the oldest.
  std::sort(names.begin(), names.end());
  return names;
}

// Zero-padded fields from year down to second make text order match time order: 5 March 2024,
// 14:07:09 gives "20240305140709".
std::string LocalTimestamp14() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

std::string LastElement(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void SetBackupStoreSettings(BackupStoreSettings settings) {
  std::lock_guard lock(settings_mu);
  SettingsLocked() = std::move(settings);
}

BackupStoreSettings GetBackupStoreSettings() {
  std::lock_guard lock(settings_mu);
  return SettingsLocked();
}

Result<std::string> FileBackupCreate(const std::string& path_source) {
  // One snapshot serves the whole call, so the check and the directory use the same root even if
  // the settings change meanwhile; the clean-up reads the limit afresh.
  const BackupStoreSettings settings = GetBackupStoreSettings();
  if (StoreOff(settings)) return std::string();
  const std::string dir = detail::BackupDirFor(settings.global_path_backup, path_source);
  if (auto made = MakeDirAll(dir, 0700); !made) return std::unexpected(made.error());
  if (!FileExists(path_source)) return Fail("File " + path_source + " does not exist");
  const std::string backup = dir + "/" + LastElement(path_source) + "." + LocalTimestamp14();
  if (auto copied = detail::FileCopy(path_source, backup); !copied) {
    return std::unexpected(copied.error());
  }
  // Runs after the copy, so the new backup counts towards the limit: with a limit of 3 and three
  // older copies, the oldest goes.
  detail::FileBackupCleanup(dir);
  return backup;
}

Result<std::vector<std::string>> FileBackupsGet(const std::string& path_source) {
  const BackupStoreSettings settings = GetBackupStoreSettings();
  auto none = [&] { return Fail("File " + path_source + " does not have any backups"); };
  if (settings.global_path_backup.empty()) return none();
  const std::string dir = detail::BackupDirFor(settings.global_path_backup, path_source) + "/";
  auto names = ListDir(dir);
  if (!names || names->empty()) return none();
  std::vector<std::string> paths;
  paths.reserve(names->size());
  for (const std::string& name : *names) paths.push_back(dir + name);
  return paths;
}

Status FileRevert(const std::string& path_source) {
  auto backups = FileBackupsGet(path_source);
  if (!backups) return std::unexpected(backups.error());
  // The list is oldest first, so walking it backwards tries the newest copy first and falls back
  // to an older one when a copy fails.
  for (auto it = backups->rbegin(); it != backups->rend(); ++it) {
    if (detail::FileCopy(*it, path_source)) return {};
  }
  return Fail("Failed to revert file: " + path_source);
}

namespace detail {

// With root "/bk", "/etc/hosts" maps to "/bk/etc/hosts" and "a.txt" to "/bk/a.txt".
std::string BackupDirFor(const std::string& root, const std::string& path_source) {
  // An absolute path is appended as it is; a relative one still lands
  // inside the root rather than beside it.
  if (!path_source.empty() && path_source.front() == '/') return root + path_source;
  return root + "/" + path_source;
}

void FileBackupCleanup(const std::string& path) {
  const int limit = GetBackupStoreSettings().global_max_rbc_count;
  auto names = ListDir(path);
  if (!names || limit < 0 || names->size() <= static_cast<size_t>(limit)) return;
  // The return above keeps this subtraction from wrapping. Five names with a limit of 3 give 2, so
  // entries 0 and 1, the oldest, are removed.
  const size_t excess = names->size() - static_cast<size_t>(limit);
  for (size_t i = 0; i < excess; ++i) {
    (void)::remove((path + "/" + (*names)[i]).c_str());
  }
}

}  // namespace detail
}  // namespace toolchains::file_tools
