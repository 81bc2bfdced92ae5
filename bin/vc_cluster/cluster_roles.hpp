// The node's two roles, started by main once the state runs: the listener
// (TVTClusterServer: Init with the log and the state, then its core
// threads) on every node, and on a worker (node_type exactly "worker") the
// link to the master (TVTClusterClient: Init with the log, the state and a
// copy of the configuration, then its core threads). The role objects live
// until the process ends.
//
// A role that fails to start logs "vc-cluster:Failed to initialize cluster
// server" (or "... cluster client") and then its error text; the error is
// returned and main exits with status 1.
#pragma once

#include "toolchains/base/log_fn.hpp"
#include "toolchains/base/result.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vc_cluster {

[[nodiscard]] toolchains::Status StartClusterRoles(vt_cluster_state::TVTClusterState& state,
                                                   const toolchains::LogFn& log);

}  // namespace vc_cluster
