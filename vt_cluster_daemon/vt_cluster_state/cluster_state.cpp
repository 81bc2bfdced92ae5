#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {

TVTClusterState::TVTClusterState(toolchains::LogFn log, vt_constants::TevraPaths paths)
    : Log(std::move(log)), Paths(std::move(paths)) {}

std::string TVTClusterState::DebugLevel() {
  toolchains::MutexLock lock(&DebugMux);
  return DebugMode;
}

void TVTClusterState::SetDebugLevel(std::string level) {
  toolchains::MutexLock lock(&DebugMux);
  DebugMode = std::move(level);
}

std::string TVTClusterState::AESMasterKey() const {
  toolchains::MutexLock lock(&AESMasterKeyMux);
  return aes_master_key_;
}

void TVTClusterState::SetAESMasterKey(std::string key) {
  toolchains::MutexLock lock(&AESMasterKeyMux);
  aes_master_key_ = std::move(key);
}

}  // namespace vt_cluster_state
