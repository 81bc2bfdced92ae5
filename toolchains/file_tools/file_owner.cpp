/*
 * Translates between names and numeric ids through the system user and group databases, and
 * changes file owners. The four lookups share one template, which owns the buffer handling and
 * error texts; each passes its system function and a small lambda that picks the wanted field. The
 * owner changes work on ids alone, so a caller with names goes through LookupOwner first.
 */
#include "toolchains/file_tools/file_owner.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "toolchains/file_tools/path_error.hpp"

namespace toolchains::file_tools {
namespace {

// Doubling from 4096 reaches the 1 MiB cap after eight steps. An entry that does not fit even then
// ends as a lookup error with the text for ERANGE.
constexpr size_t kFirstBuffer = 4096;
constexpr size_t kMaxBuffer = size_t{1} << 20;

// Runs a reentrant lookup (getpwnam_r style) of `key`, growing the buffer
// while the entry does not fit. The entry's strings point into the buffer,
// so only what `take` copies out survives. `name` shows the key in errors.
template <typename Entry, typename Id, typename Key, typename Lookup, typename Take>
Result<Id> LookUp(std::string_view kind, const std::string& name, Key key, Lookup lookup,
                  Take take) {
  std::vector<char> buffer(kFirstBuffer);
  for (;;) {
    // Declared inside the loop so that each attempt starts with a cleared entry and a null result.
    Entry entry{};
    Entry* found = nullptr;
    const int err = lookup(key, &entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < kMaxBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err == EINTR) continue;
    // "Not found" is reported as a null result with 0 or one of these codes.
    const bool missing = err == 0 || err == ENOENT || err == ESRCH || err == EBADF || err == EPERM;
    // The return type Id is a number or an owning std::string, so the result stays valid once the
    // buffer is destroyed.
    if (found != nullptr && err == 0) return take(*found);
    if (missing) return Fail(std::string(kind) + ": unknown " + std::string(kind) + " " + name);
    return Fail(std::string(kind) + ": lookup " + name + ": " + std::strerror(err));
  }
}

}  // namespace

Result<uid_t> LookupUserId(const std::string& user) {
  return LookUp<passwd, uid_t>("user", user, user.c_str(), ::getpwnam_r,
                               [](const passwd& entry) { return entry.pw_uid; });
}

Result<gid_t> LookupGroupId(const std::string& group) {
  return LookUp<struct group, gid_t>("group", group, group.c_str(), ::getgrnam_r,
                                     [](const struct group& entry) { return entry.gr_gid; });
}

Result<std::string> LookupUserName(uid_t uid) {
  return LookUp<passwd, std::string>(
      "user", std::to_string(uid), uid, ::getpwuid_r,
      [](const passwd& entry) { return std::string(entry.pw_name); });
}

Result<std::string> LookupGroupName(gid_t gid) {
  return LookUp<struct group, std::string>(
      "group", std::to_string(gid), gid, ::getgrgid_r,
      [](const struct group& entry) { return std::string(entry.gr_name); });
}

Result<TFileOwner> LookupOwner(const std::string& user, const std::string& group) {
  // The user is looked up first, so when both names are unknown the error names the user.
  auto uid = LookupUserId(user);
  if (!uid) return std::unexpected(uid.error());
  auto gid = LookupGroupId(group);
  if (!gid) return std::unexpected(gid.error());
  return TFileOwner{.Uid = *uid, .Gid = *gid};
}

Status ChownNoFollow(const std::string& path, TFileOwner owner) {
  // Only EINTR repeats the loop; another error returns at once with the path in its text.
  while (::lchown(path.c_str(), owner.Uid, owner.Gid) != 0) {
    if (errno != EINTR) return PathError("chown", path, errno);
  }
  return {};
}

Status ChownFd(int fd, TFileOwner owner, std::string_view path) {
  while (::fchown(fd, owner.Uid, owner.Gid) != 0) {
    if (errno != EINTR) return PathError("chown", path, errno);
  }
  return {};
}

}  // namespace toolchains::file_tools
