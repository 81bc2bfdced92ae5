// The master key at start: read from .comms.key when the file exists;
// otherwise created on a master (32 random bytes, file 0600, owned by the
// process, that is root, written whole by temporary file and rename, so a
// crash never leaves a short key and a link at the path is replaced, not
// followed); a worker without the file starts with an empty key that the
// key exchange fills later (SetMasterKey).
#include <fmt/format.h>

#include "toolchains/crypt/random.hpp"
#include "toolchains/file_tools/atomic_replace.hpp"
#include "toolchains/file_tools/file_read.hpp"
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
  if (auto status = ft::FileReplaceAtomic(path, *key, {.Mode = 0600}); !status) {
    Log(0, "TVTClusterState:InitState:error - Failed to write master communication key to disk.");
    return false;
  }
  SetMasterKey(std::move(*key));
  return true;
}

}  // namespace vt_cluster_state
