// The backup store: timestamped copies of files, made before a write that
// asks for them and copied back when such a write fails.
//
// Layout: the backups of a file with absolute path P live in the directory
// root + P (the file's path becomes a directory inside the root), one copy
// per backup named <last element of P>.<YYYYMMDDhhmmss, local time>, so
// names sort by time. Creating, listing and reverting all use the one
// configured root.
//
// The two process-wide settings start empty/0, which turns the store off:
// no backup is made and none is found. Set them before threads start; the
// settings themselves are guarded, the files are not locked.
#pragma once

#include <string>
#include <vector>

#include "toolchains/base/result.hpp"

namespace toolchains::file_tools {

struct BackupStoreSettings {
  std::string global_path_backup;  // root of the store; empty: off
  int global_max_rbc_count = 0;    // copies kept per file; 0 or less: off
};

void SetBackupStoreSettings(BackupStoreSettings settings);
[[nodiscard]] BackupStoreSettings GetBackupStoreSettings();

// Copies `path_source` into the store and drops the oldest copies beyond the
// limit. Returns the new copy's path, or "" (and no error) when the store is
// off. Error "File <path> does not exist" when the source is missing (the
// backup directory is created first, 0700 with missing parents).
[[nodiscard]] Result<std::string> FileBackupCreate(const std::string& path_source);

// The backups of `path_source`, oldest first. Error
// "File <path> does not have any backups" when the store is off, the backup
// directory is missing or unreadable, or holds no entries.
[[nodiscard]] Result<std::vector<std::string>> FileBackupsGet(const std::string& path_source);

// Copies the newest backup that can be copied onto `path_source`. Errors:
// the one of FileBackupsGet, or "Failed to revert file: <path>" when every
// copy failed.
[[nodiscard]] Status FileRevert(const std::string& path_source);

namespace detail {

// The directory holding the backups of `path_source` under `root`.
[[nodiscard]] std::string BackupDirFor(const std::string& root, const std::string& path_source);

// Removes the oldest entries (by name) of the backup directory `path` beyond
// global_max_rbc_count. Listing and removal errors are ignored.
void FileBackupCleanup(const std::string& path);

}  // namespace detail
}  // namespace toolchains::file_tools
