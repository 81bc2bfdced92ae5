// Whole-file writes. Each call opens, writes and closes the file; nothing is
// locked, so callers that write one file from several threads serialise
// themselves. Errors carry "<op> <path>: <reason>" texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "toolchains/base/result.hpp"

namespace toolchains::file_tools {

// Replaces the content of `path_dest` with `data`. A new file is created with
// `perm` (the umask applies); an existing one is truncated and keeps its
// permission bits. Returns the error of the first failing step, close
// included.
[[nodiscard]] Status FileWriteBytesNoBackup(std::string_view data, const std::string& path_dest,
                                            unsigned perm);

// Writes `line` as the whole content of `path_dest` (created 0666 before the
// umask), without a backup. `add_linebreaks` makes no difference for the one
// element; `empty_ok` does not change the result.
[[nodiscard]] Status FileWriteStringNoBackup(std::string_view line, const std::string& path_dest,
                                             bool empty_ok, bool add_linebreaks);

namespace detail {

// Writes `lines` as the whole content of `path_dest`, joined by a line feed
// when `add_linebreaks`, else by nothing; no line feed after the last one.
// With `do_backup` and an existing file, a backup is made first and its
// error returned. When the write fails the newest backup is copied back
// (FileRevert, result ignored) and the write error returned.
[[nodiscard]] Status FileWriteStrings(const std::vector<std::string>& lines,
                                      const std::string& path_dest, bool empty_ok,
                                      bool add_linebreaks, bool do_backup);

// Copies all bytes of `path_source` onto `path_dest` (created 0666 before the
// umask, truncated). Returns the first failing step's error, including a
// failing close of the destination.
[[nodiscard]] Status FileCopy(const std::string& path_source, const std::string& path_dest);

}  // namespace detail
}  // namespace toolchains::file_tools
