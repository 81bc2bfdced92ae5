// The master key at start: read from .comms.key when the file exists;
// otherwise created on a master (32 random bytes, file 0600, owned by the
// process, that is root); a worker without the file starts with an empty
// key that the key exchange fills later (SetMasterKey).
#include <fmt/format.h>

#include "toolchains/crypt/random.hpp"
#include "toolchains/file_tools/file_read.hpp"
#include "toolchains/file_tools/file_write.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {

bool TVTClusterState::InitMasterKey() {
  namespace ft = toolchains::file_tools;
  const std::string path = Paths.CommsKey();
  if (ft::FileExists(path)) {
    auto key = ft::FileReadBytes(path);
    if (!key) {
      Log(0,
          "TVTClusterState:InitState:error - Failed to read master communication key from disk.");
      return false;
    }
    SetMasterKey(std::move(*key));
    return true;
  }
  if (IsWorker()) return true;
  auto key = toolchains::crypt::GenerateKey();
  if (!key) {
    Log(0, "TVTClusterState:InitState:error - Failed to generate master communication key.");
    return false;
  }
  if (auto status = ft::FileWriteBytesNoBackup(*key, path, 0600); !status) {
    Log(0, "TVTClusterState:InitState:error - Failed to write master communication key to disk.");
    return false;
  }
  SetMasterKey(std::move(*key));
  return true;
}

}  // namespace vt_cluster_state
