// The legacy configuration check: a tevra.conf still written in the older
// cluster format (a `<cluster>` element) must not start a node. Main passes
// the pattern ".*<cluster>", searched in every line.
#include <fmt/format.h>

#include "toolchains/file_tools/file_read.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {

toolchains::Status TVTClusterState::LegacyConfigCheck(const RE2& pattern) const {
  auto lines = toolchains::file_tools::FileReadStrings(Paths.TevraConf());
  if (!lines) {
    return toolchains::Fail(
        "TVTClusterState:LegacyConfigCheck:error - Failed to read tevra config.");
  }
  for (const std::string& line : *lines) {
    if (RE2::PartialMatch(line, pattern)) {
      return toolchains::Fail(
          "TVTClusterState:LegacyConfigCheck:info - Detected legacy cluster configuration. Run QX "
          "fix scan with proper configuration, or include proper stanzas manually.");
    }
  }
  return {};
}

}  // namespace vt_cluster_state
