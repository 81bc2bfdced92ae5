// Giving the master key file to its owner (user and group "tevra" on a
// node). Internal to the link.
//
// LookupUserGroupIds stands in for the state's UserGroupIdsGet until that
// lands; ChownKeyFile is the one caller to switch. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "toolchains/base/result.hpp"

namespace vt_cluster_client {

struct UserGroupIds {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The ids of user `user` and group `group`; fails when either is unknown.
[[nodiscard]] toolchains::Result<UserGroupIds> LookupUserGroupIds(const std::string& user,
                                                                  const std::string& group);

// Changes the owner of `path`, repeating the call while it is interrupted.
[[nodiscard]] toolchains::Status ChownRetrying(const std::string& path, UserGroupIds ids);

}  // namespace vt_cluster_client
