// The master's fresh start of its inventory checks when a worker (re)joins.
//
// Checks queued while a worker was away, or before it held the master key,
// never reached it, and the transfers passed on meanwhile skipped it. So
// once a worker has joined, every component of every agent becomes due at
// the next check cycle (a "Locked" one no longer waits for its lock
// deadline), and every stored time stamp and assessment scan map is
// dropped: the serving workers answer with whole tables, which the row
// writer stores and passes on to every worker, the returning one included.
// That cycle comes Timings.JoinCheckDelay after the join instead of at the
// end of the check period (joins within that delay share one cycle).
// One re-replication per join; nothing changes while membership does not.
// Takes DBAgentSyncMux, then DBVelmorAgentTimeStampUpdateMux (the row
// writer's order); any thread.
#pragma once

#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {

void InventoryChecksAfresh(TVTClusterState& state)
    LOCKS_EXCLUDED(state.DBAgentSyncMux, state.DBVelmorAgentTimeStampUpdateMux);

}  // namespace vt_cluster_state
