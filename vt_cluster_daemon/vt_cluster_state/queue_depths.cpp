// QueueDepths: a snapshot of the state's queues for the diagnostics
// endpoint, which may ask before Init ran (the queues exist from the
// state's creation). Each size is read under its queue's own lock; the list
// as a whole is not one instant.
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {
namespace {

template <typename Queue>
TVTQueueDepth Depth(std::string name, const Queue& queue) {
  return {std::move(name), queue.size(), queue.capacity()};
}

}  // namespace

std::vector<TVTQueueDepth> TVTClusterState::QueueDepths() const {
  return {
      Depth("WriteChan", WriteChan),
      Depth("WorkerClientChan", WorkerClientChan),
      Depth("AlertQueueChan", AlertQueueChan),
      Depth("ClientGlobalAgentQueueChan", ClientGlobalAgentQueueChan),
      Depth("GlobalAgentSyncInfoQueueChan", GlobalAgentSyncInfoQueueChan),
      Depth("SharedAgentConfigBroadcastChan", SharedAgentConfigBroadcastChan),
      Depth("MalwareScanRequestChan", MalwareScanRequestChan),
      Depth("ClientIntegrityHashCheckerKillChan", ClientIntegrityHashCheckerKillChan),
      Depth("ClientKeySendThreadKillChan", ClientKeySendThreadKillChan),
      Depth("ClientAlertQueueThreadKillChan", ClientAlertQueueThreadKillChan),
      Depth("ClientGlobalAgentThreadKillChan", ClientGlobalAgentThreadKillChan),
  };
}

}  // namespace vt_cluster_state
