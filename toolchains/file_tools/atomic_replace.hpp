// Whole-file replacement that readers never see half done: the new content
// goes to a temporary file in the target's directory, which gets its mode
// and owner, is flushed to disk, and is renamed over the target; then the
// directory is flushed so the rename survives a crash (unless the caller
// turns both flushes off, see Flush). A reader of the
// target sees the old file or the new one, never a mix, and never a new
// file with the wrong owner or mode.
//
// The temporary file is ".<name>.tmp.<pid>.<n>" beside the target, created
// with O_CREAT|O_EXCL|O_NOFOLLOW (a planted file or link there is never
// opened). A symbolic link at the target is replaced by the new file, not
// followed. When any step before the rename fails, the temporary file is
// removed and the target is left as it was; the error names the failing
// step ("<op> <path>: <reason>"). A failing flush of the directory after
// the rename is reported too, but the new content is then in place.
//
// Callers that replace one file from several threads serialise themselves;
// different files may be replaced at once from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "toolchains/base/result.hpp"
#include "toolchains/file_tools/file_owner.hpp"

namespace toolchains::file_tools {

struct TReplaceOptions {
  // Permission bits of the new file, set exactly (the umask does not apply).
  unsigned Mode = 0600;
  // Mode is taken as a creation mode instead, narrowed by the umask.
  bool ModeUnderUmask = false;
  // When the target is a regular file, the new file takes its mode instead.
  bool KeepExistingMode = false;
  // Owner of the new file; none leaves the process's own user and group.
  std::optional<TFileOwner> Owner;
  // When the target is a regular file, the new file takes its owner instead.
  bool KeepExistingOwner = false;
  // Flush the file and the directory to disk. Without it the replacement is
  // still whole for every reader and after a crash of the process, but a
  // power loss may leave the old file or an empty one: only for files that
  // are written again from elsewhere when found wrong (each flush costs
  // milliseconds, which dominate a tree of small files).
  bool Flush = true;
};

[[nodiscard]] Status FileReplaceAtomic(const std::string& path, std::string_view data,
                                       const TReplaceOptions& options);

// The same for the entry `name` of the open directory `dir_fd`, so a caller
// that reached the directory without following links replaces the file in
// that directory and no other; `dir` names it in error texts only.
[[nodiscard]] Status FileReplaceAtomicAt(int dir_fd, const std::string& dir,
                                         const std::string& name, std::string_view data,
                                         const TReplaceOptions& options);

}  // namespace toolchains::file_tools
