// Users and groups as file owners: numeric ids looked up by name in the
// system databases, and owner changes that never follow a symbolic link.
// The one place of the tree that calls getpwnam_r/getgrnam_r and chown.
//
// Error texts:
//   lookups:  "user: unknown user <name>" / "group: unknown group <name>",
//             or "user: lookup <name>: <reason>" when the database fails;
//   changes:  "chown <path>: <reason>" (the path names the file; for a
//             descriptor it is only used in the text).
// Every call repeats the system call while it is interrupted by a signal.
// Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "toolchains/base/result.hpp"

namespace toolchains::file_tools {

struct TFileOwner {
  uid_t Uid = 0;
  gid_t Gid = 0;
  bool operator==(const TFileOwner&) const = default;
};

[[nodiscard]] Result<uid_t> LookupUserId(const std::string& user);
[[nodiscard]] Result<gid_t> LookupGroupId(const std::string& group);

// The names of numeric ids ("user: unknown user 4711" when there is none).
[[nodiscard]] Result<std::string> LookupUserName(uid_t uid);
[[nodiscard]] Result<std::string> LookupGroupName(gid_t gid);

// Both ids; the error of the first lookup that fails.
[[nodiscard]] Result<TFileOwner> LookupOwner(const std::string& user, const std::string& group);

// Gives `path` to `owner`. A symbolic link at `path` is changed itself
// (lchown), never the file it points to.
[[nodiscard]] Status ChownNoFollow(const std::string& path, TFileOwner owner);

// Gives the open file `fd` to `owner`.
[[nodiscard]] Status ChownFd(int fd, TFileOwner owner, std::string_view path);

}  // namespace toolchains::file_tools
