// The roles join here with the listener (vt_cluster_server) and the worker
// link (vt_cluster_client); until they are part of the tree a node starts
// with its state alone.
#include "bin/vc_cluster/cluster_roles.hpp"

namespace vc_cluster {

toolchains::Status StartClusterRoles(vt_cluster_state::TVTClusterState& state,
                                     const toolchains::LogFn& log) {
  (void)state;
  (void)log;
  return {};
}

}  // namespace vc_cluster
