/*
 * Clears the check cycle's stamps, lock states and assessment records while holding both mutexes,
 * then requests an early cycle.
 */
#include "vt_cluster_daemon/vt_cluster_state/inventory_afresh.hpp"

namespace vt_cluster_state {

void InventoryChecksAfresh(TVTClusterState& state) {
  toolchains::MutexLock sync_lock(&state.DBAgentSyncMux);
  toolchains::MutexLock lock(&state.DBVelmorAgentTimeStampUpdateMux);
  state.DBTableTimeStampMap.clear();
  for (auto& [agent, components] : state.DBTableLockMap) {
    for (auto& [component, lock_state] : components) {
      lock_state = {std::string(kTableUnlocked), TVTClusterState::Clock::time_point{}};
    }
  }
  // Without a sent time SCARecheckAfter holds nothing back, and without scans the check carries no
  // TimeStampMap.
  state.DBSCACheckSentTime.clear();
  state.DBAgentCurrentSyncSCAScanInfo.clear();
  state.InventoryCycleWake.RequestIn(state.Timings.JoinCheckDelay);
}

}  // namespace vt_cluster_state
