// Making vc-cluster run as root (toolchains/process_start does the work),
// with the error texts main prints:
//   "vc-cluster:_init_users_groups:error(0) - <lookup error>"
//   "vc-cluster:_init_users_groups:error(1) - <set-id error>"
// Changes the whole process's identity (every thread); main's thread only.
#pragma once

#include "toolchains/base/result.hpp"
#include "toolchains/file_tools/file_owner.hpp"

namespace vt_cluster_node {

// The whole switch to root; on success the process's real user and group ids.
[[nodiscard]] toolchains::Result<toolchains::file_tools::TFileOwner> InitUsersGroups();

}  // namespace vt_cluster_node
