/*
 * Looks up root's ids, switches the process to them and reports the resulting real ids; each step
 * runs only if the one before succeeded, and the number in the error text tells which failed.
 */
#include "vt_cluster_daemon/vt_cluster_node/root_switch.hpp"

#include "toolchains/process_start/root_switch.hpp"

namespace vt_cluster_node {

toolchains::Result<toolchains::file_tools::TFileOwner> InitUsersGroups() {
  namespace ps = toolchains::process_start;
  auto root = toolchains::file_tools::LookupOwner("root", "root");
  if (!root) {
    return toolchains::Fail("vc-cluster:_init_users_groups:error(0) - " + root.error().message());
  }
  if (auto status = ps::SwitchToUserAndGroup(*root); !status) {
    return toolchains::Fail("vc-cluster:_init_users_groups:error(1) - " + status.error().message());
  }
  return ps::RealIds();
}

}  // namespace vt_cluster_node
