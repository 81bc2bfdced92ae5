// UserGroupIdsGet: the numeric ids of a user and a group named in a file's
// ownership (agent keys file, alert files, synced files, the master key),
// with this state's error texts. The lookups themselves are
// toolchains/file_tools/file_owner's. The system databases give numeric ids
// directly: there is no id text to convert, so no conversion error arises.
#include <fmt/format.h>

#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {
namespace {

constexpr std::string_view kTag = "vt_cluster_state_typedef:UpdateFile:error - ";

}  // namespace

toolchains::Result<TVTUserGroupIds> TVTClusterState::UserGroupIdsGet(std::string_view owner,
                                                                     std::string_view group) const {
  namespace ft = toolchains::file_tools;
  const auto uid = ft::LookupUserId(std::string(owner));
  if (!uid) return toolchains::Fail(fmt::format("{}User not found on system: {}", kTag, owner));
  const auto gid = ft::LookupGroupId(std::string(group));
  if (!gid) return toolchains::Fail(fmt::format("{}Group not found on system: {}", kTag, group));
  return TVTUserGroupIds{.Uid = *uid, .Gid = *gid};
}

}  // namespace vt_cluster_state
