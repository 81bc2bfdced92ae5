// Lookups on the inventory sync maps shared by the check cycle and the row
// writer.
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {

bool TVTClusterState::DBRowsGathering(const std::string& agent_id, std::string_view table) const {
  const auto agent = DBMasterRowQueueThreadLockMap.find(agent_id);
  if (agent == DBMasterRowQueueThreadLockMap.end()) return false;
  const auto tables = agent->second.find(std::string(table));
  return tables != agent->second.end() && !tables->second.empty();
}

TVTTableCheckPeriods TVTClusterState::TableCheckPeriods() const {
  return {Timings.TableRecheckAfter, Timings.TableLockDeadline};
}

}  // namespace vt_cluster_state
