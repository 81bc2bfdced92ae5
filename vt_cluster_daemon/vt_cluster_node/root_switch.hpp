// Making vc-cluster run as root: look up user and group "root", set the
// group id first, then the user id, then read back the real ids (which
// become the owner of the log file). Error texts are the ones main prints:
//   "vc-cluster:_init_users_groups:error(0) - <lookup error>"
//   "vc-cluster:_init_users_groups:error(1) - <set-id error>"
// Changes the whole process's identity (every thread); main's thread only.
#pragma once

#include <sys/types.h>

#include <string>

#include "toolchains/base/result.hpp"

namespace vt_cluster_node {

struct TVTUserAndGroup {
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// Lookup errors read "user: unknown user <name>" / "group: unknown group <name>".
[[nodiscard]] toolchains::Result<TVTUserAndGroup> FindUserAndGroup(const std::string& username,
                                                                   const std::string& groupname);
// Error texts "setgid: <reason>" / "setuid: <reason>".
[[nodiscard]] toolchains::Status SwitchToUserAndGroup(const TVTUserAndGroup& ids);

// The whole switch to root; on success the process's real user and group ids.
[[nodiscard]] toolchains::Result<TVTUserAndGroup> InitUsersGroups();

}  // namespace vt_cluster_node
