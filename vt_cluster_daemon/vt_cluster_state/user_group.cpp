// UserGroupIdsGet: the numeric ids of a user and a group named in a file's
// ownership (agent keys file, alert files, synced files, the master key).
// The system databases give numeric ids directly: there is no id text to
// convert, so no conversion error can arise here.
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {
namespace {

constexpr std::string_view kTag = "vt_cluster_state_typedef:UpdateFile:error - ";
constexpr size_t kFirstBuffer = 4096;
constexpr size_t kMaxBuffer = 1 << 20;

// Runs a reentrant lookup (getpwnam_r style), growing the buffer while the
// entry does not fit. nullopt when the name is unknown or the lookup fails.
template <typename Entry, typename Lookup>
std::optional<Entry> LookUp(const std::string& name, Lookup lookup) {
  std::vector<char> buffer(kFirstBuffer);
  while (true) {
    Entry entry{};
    Entry* found = nullptr;
    const int err = lookup(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < kMaxBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr) return std::nullopt;
    return entry;  // only the numeric id is used once the buffer is gone
  }
}

}  // namespace

toolchains::Result<TVTUserGroupIds> TVTClusterState::UserGroupIdsGet(std::string_view owner,
                                                                     std::string_view group) const {
  const std::string owner_name(owner);
  const std::string group_name(group);
  const auto user = LookUp<passwd>(owner_name, ::getpwnam_r);
  if (!user) return toolchains::Fail(fmt::format("{}User not found on system: {}", kTag, owner));
  const auto found = LookUp<struct group>(group_name, ::getgrnam_r);
  if (!found) return toolchains::Fail(fmt::format("{}Group not found on system: {}", kTag, group));
  return TVTUserGroupIds{.Uid = user->pw_uid, .Gid = found->gr_gid};
}

}  // namespace vt_cluster_state
