/*
 * Builds the shared state and guards its debug level and master key: getters return copies made
 * under the matching mutex, so callers hold no lock while using them.
 */
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

#include <fmt/format.h>

namespace vt_cluster_state {

TVTClusterState::TVTClusterState(toolchains::LogFn log, vt_constants::TevraPaths paths)
    : Log(std::move(log)),
      Paths(std::move(paths)),
      Threads([this](std::string_view thread, std::string_view what) {
        Log(0, fmt::format("TVTClusterState:{}:error - Thread ended by an exception: {}", thread,
                           what));
      }) {}

std::string TVTClusterState::DebugLevel() {
  toolchains::MutexLock lock(&DebugMux);
  return DebugMode;
}

void TVTClusterState::SetDebugLevel(std::string level) {
  toolchains::MutexLock lock(&DebugMux);
  DebugMode = std::move(level);
}

std::string TVTClusterState::MasterKey() const {
  toolchains::MutexLock lock(&AESMasterKeyMux);
  return AESMasterKey;
}

void TVTClusterState::SetMasterKey(std::string key) {
  toolchains::MutexLock lock(&AESMasterKeyMux);
  // Must come before the move below, which leaves `key` unspecified. Storing inside the lock keeps
  // concurrent setters from leaving the gauge out of step with the key.
  Metrics.MasterKeyHeld.store(!key.empty(), std::memory_order_relaxed);
  AESMasterKey = std::move(key);
}

}  // namespace vt_cluster_state
