// The worker's inventory scanner: keeps each agent's sync_info rows, its
// vuln_metadata row and its assessment scan summaries at hand for the
// master's checks.
//
// The agent IDs are copied under ClientKeysMux and the tables read with no
// state lock held (each read holds DBReadWriteMux on its own), so checks,
// key changes and the row writer never wait for a pass. Each agent's
// results go into the maps under DBAgentSyncMux then
// DBVelmorAgentTimeStampUpdateMux, entries added or overwritten, never
// removed. An agent whose read fails is logged and keeps its old entries;
// the pass goes on with the next agent. After the first pass the checks
// kept meanwhile are answered.
#include <fmt/format.h>

#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {
namespace {

namespace td = vt_common_typedef;

constexpr std::string_view kPrefix = "TVTClusterState:DBVelmorSyncAgentInfoUpdateThread:";

struct AgentScan {
  std::vector<td::TVTSyncInfo> sync_info;
  std::vector<td::TVTVulnMetadata> vuln;
  std::vector<td::TVTSCAScanInfo> scans;
};

template <typename Record>
toolchains::Status ReadRows(TVTClusterState& state, const std::string& id,
                            std::vector<Record>& out) {
  td::TVTRowInfoWrapper wrapper;
  if (auto read = state.DBVelmorRunQuery(id, std::string(Record::kTable), wrapper); !read) {
    return read;
  }
  for (auto& row : wrapper.Rows) {
    if (auto* record = std::get_if<Record>(&row)) out.push_back(std::move(*record));
  }
  return {};
}

}  // namespace

void TVTClusterState::DBVelmorSyncAgentInfoUpdateThread(std::stop_token stop) {
  Log(0, fmt::format("{}info - Starting Database Agent info sync thread...", kPrefix));
  do {
    DBVelmorSyncAgentInfoPass();
  } while (SleepFor(stop, Timings.InventoryScanPeriod));
}

void TVTClusterState::DBVelmorSyncAgentInfoPass() {
  DebugLog("14", fmt::format("{}info - Starting Database Agent Update.", kPrefix));
  std::vector<std::string> ids;
  {
    toolchains::MutexLock lock(&ClientKeysMux);
    for (const auto& [id, line] : ClientKeysMap) {
      if (id != "000") ids.push_back(id);
    }
  }
  for (const std::string& id : ids) {
    AgentScan scan;
    toolchains::Status read = ReadRows(*this, id, scan.sync_info);
    if (read) read = ReadRows(*this, id, scan.vuln);
    if (read) read = ReadRows(*this, id, scan.scans);
    if (!read) {
      Log(0, read.error().message());
      continue;
    }
    if (scan.vuln.size() > 1) {
      Log(0, fmt::format("{}error - Failed to read in agent vuln metadata for: {}", kPrefix, id));
    } else if (scan.vuln.empty()) {
      DebugLog("14",
               fmt::format("{}info - Zero rows returned for vuln metadata for: {}", kPrefix, id));
    }
    toolchains::MutexLock sync_lock(&DBAgentSyncMux);
    toolchains::MutexLock lock(&DBVelmorAgentTimeStampUpdateMux);
    auto& components = DBAgentCurrentSyncInfo[id];
    for (auto& row : scan.sync_info) components[row.Component] = std::move(row);
    if (scan.vuln.size() == 1) DBAgentCurrentVulnMetadata[id] = scan.vuln.front();
    auto& policies = DBAgentCurrentSyncSCAScanInfo[id];
    for (auto& row : scan.scans) policies[row.PolicyId] = std::move(row);
  }
  DebugLog("14", fmt::format("{}info - Finished Database Agents Update.", kPrefix));
  AnswerEarlyChecks();
}

}  // namespace vt_cluster_state
