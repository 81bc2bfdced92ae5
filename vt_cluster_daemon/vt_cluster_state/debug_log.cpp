// Debug-gated log lines: the test of the level and the write happen under
// DebugMux, so a line is never written for a level that was already
// replaced. DebugMux nests no other lock; the log callback takes none of
// the state's mutexes.
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {

void TVTClusterState::DebugLog(std::string_view levels, std::string_view line) {
  toolchains::MutexLock lock(&DebugMux);
  if (DebugMode.size() != 1 || levels.find(DebugMode[0]) == std::string_view::npos) return;
  Log(0, line);
}

}  // namespace vt_cluster_state
