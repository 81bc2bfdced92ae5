// The ownership table owner_data.json, loaded once at start into
// FileOwnerData (read-only afterwards).
#include "toolchains/file_tools/file_read.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {

// Replaces FileOwnerData only after both reading and parsing succeeded, so a failure leaves the
// table as it was. The texts omit the underlying error; InitFeatureData logs them as they stand
// and ends the start with false.
toolchains::Status TVTClusterState::InitFileOwnerData() {
  auto bytes = toolchains::file_tools::FileReadBytes(Paths.OwnerDataJson());
  if (!bytes) {
    return toolchains::Fail(
        "vt_cluster_state_typedef:InitFileOwnerData:error - Failed to read owner_data.json");
  }
  auto table = vt_common_typedef::UnmarshalFileOwnerData(*bytes);
  if (!table) {
    return toolchains::Fail(
        "vt_cluster_state_typedef:InitFileOwnerData:error - Failed to unmarshal owner_data.json");
  }
  FileOwnerData = std::move(*table);
  return {};
}

}  // namespace vt_cluster_state
