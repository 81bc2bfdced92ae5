// The master's removal records of agent key entries on the node state:
// loaded at start, kept in step by every removal and registration the
// master makes or learns of, and written to the data directory once per
// operation that changed them. A worker keeps none.
#include <fmt/format.h>

#include "vt_cluster_daemon/vt_cluster_state/client_keys_entry.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {

std::string TVTClusterState::ClientKeysTombstonesPath() const {
  return Paths.DataDir() + "/" + std::string(kKeyTombstoneFileName);
}

void TVTClusterState::InitClientKeysTombstones() {
  auto skipped = ClientKeysTombstones.Load(ReClientKeys, ClientKeysTombstonesPath());
  if (!skipped) {
    Log(0,
        "TVTClusterState:InitClientKeysTombstones:error - Failed to read removed agent "
        "records: " +
            skipped.error().message());
    return;
  }
  if (*skipped > 0) {
    Log(0, fmt::format("TVTClusterState:InitClientKeysTombstones:warning - Skipped {} unreadable "
                       "lines of removed agent records",
                       *skipped));
  }
  for (const auto& [id, line] : ClientKeysMap) ClientKeysRegistered(id);
  SaveClientKeysTombstones();
}

void TVTClusterState::ClientKeysRemoved(std::string_view line) {
  if (IsMaster()) ClientKeysTombstonesDirty |= ClientKeysTombstones.Record(ReClientKeys, line);
}

void TVTClusterState::ClientKeysRegistered(const std::string& id) {
  if (IsMaster()) ClientKeysTombstonesDirty |= ClientKeysTombstones.Drop(id);
}

void TVTClusterState::SaveClientKeysTombstones() {
  if (!ClientKeysTombstonesDirty) return;
  if (auto saved = ClientKeysTombstones.Save(ClientKeysTombstonesPath()); !saved) {
    Log(0,
        "TVTClusterState:SaveClientKeysTombstones:error - Failed to write removed agent "
        "records: " +
            saved.error().message());
    return;  // dirty still: the next change tries again
  }
  ClientKeysTombstonesDirty = false;
}

}  // namespace vt_cluster_state
