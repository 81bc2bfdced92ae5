// The master's side of global agent records: a thread of its own takes the
// records the workers sent (GlobalAgentSyncInfoQueueChan) and writes each
// into the master's global database when it tells something new.
//
// Every worker sends the record of every agent it knows, and only the one
// serving an agent has its fresh copy. So a record is written only when its
// last_keepalive is not older than that of the record last written for the
// agent; otherwise the stale copies of the other workers would flip the
// master's row back and forth. Records for ID 0 and for agents the key map
// does not hold are dropped (a debug line). AgentSyncInfoMap is touched
// only by this thread, under AgentSyncMux, which is never held while the
// database is asked.
//
// Group membership is the master's own: a record is compared with the
// group last written, and written with the group the master's database
// holds for the agent (read only for records that are written), so a
// worker that missed a group change (cut off, or restarted before the
// reconciliation) never writes its old group back. An agent the master's
// table lacks keeps the worker's group; a failed read drops the record
// (the worker sends a fresh copy at its next pass).
#include <fmt/format.h>

#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_cluster_daemon/vt_cluster_state/db_outcome.hpp"
#include "vt_common/agent_group_params.hpp"
#include "vt_common/vt_common_typedef/record_json.hpp"

namespace vt_cluster_state {
namespace {

constexpr std::string_view kPrefix = "TVTClusterState:BranchRequestHandle:";
namespace td = vt_common_typedef;

// The group the master's database holds for agent `id` (the empty name for
// none), or nothing when its table has no row for the agent.
toolchains::Result<std::optional<std::string>> MasterAgentGroup(TVTClusterState& state,
                                                                int64_t id) {
  auto text =
      state.DBGlobalQuery(fmt::format(R"(SELECT "id", "group" FROM agent WHERE "id" = {};)", id));
  if (!text) return std::unexpected(text.error());
  const auto groups = vt_common::ParseAgentGroupTable(*text);
  const auto it = groups.find(fmt::format("{:03d}", id));
  if (it == groups.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

bool InKeyMap(TVTClusterState& state, int64_t id) {
  if (id <= 0) return false;
  toolchains::MutexLock lock(&state.ClientKeysMux);
  return state.ClientKeysMap.contains(fmt::format("{:03d}", id));
}

}  // namespace

void TVTClusterState::GlobalAgentRecordWriteThread(std::stop_token stop) {
  while (auto received = GlobalAgentSyncInfoQueueChan.pop(stop)) {
    GlobalAgentSyncInfoCompareWrite(*received);
  }
}

void TVTClusterState::GlobalAgentSyncInfoCompareWrite(
    const td::TVTGlobalAgentSyncInfoTransport& received) {
  td::TVTAgentInfo info = received.Data;
  if (!InKeyMap(*this, info.Id)) {
    DebugLog("12", fmt::format("{}info - Dropped agent info for unknown agent {} from: {}", kPrefix,
                               info.Id, received.SenderIP));
    return;
  }
  std::optional<td::TVTAgentInfo> stored;
  {
    toolchains::MutexLock lock(&AgentSyncMux);
    if (auto it = AgentSyncInfoMap.find(info.Id); it != AgentSyncInfoMap.end()) stored = it->second;
  }
  // The group is never the worker's to tell: compared as last written.
  if (stored) info.Group = stored->Group;
  if (stored && stored->IsEqual(Log, DebugLevel(), info)) {
    DebugLog("12", fmt::format("{}info - Received identical agent info data from: {}", kPrefix,
                               received.SenderIP));
    return;
  }
  if (stored && info.LastKeepAlive < stored->LastKeepAlive) {
    DebugLog("12", fmt::format("{}info - Older agent info for {} from {} not written", kPrefix,
                               info.Id, received.SenderIP));
    return;
  }
  auto master_group = MasterAgentGroup(*this, info.Id);
  if (!master_group) {
    Log(0, fmt::format("{}error - Failed to read the master's group of agent {}: {}", kPrefix,
                       info.Id, master_group.error().message()));
    return;
  }
  info.Group = master_group->value_or(received.Data.Group);
  if (auto written = GlobalAgentSyncInfoWrite(info); !written) {
    Log(0, fmt::format("{}error - Failed to sync agent info.", kPrefix));
    Log(0, written.error().message());
    return;
  }
  {
    toolchains::MutexLock lock(&AgentSyncMux);
    AgentSyncInfoMap[info.Id] = info;
  }
  DebugLog("12", fmt::format("{}info - Updated agent info in global DB for: {}", kPrefix, info.Id));
}

toolchains::Status TVTClusterState::GlobalAgentSyncInfoWrite(const td::TVTAgentInfo& info) {
  const std::string command = "global update-agent-data " + td::DumpJson(td::ToJson(info));
  toolchains::MutexLock lock(&DBReadWriteMux);
  auto reply = DBExchange(command, DBLimits.global);
  if (!reply && reply.error().kind == TVTDBFailure::kWrite) {
    return toolchains::Fail("TVTClusterState:AgentSyncInfoWrite:error - " + reply.error().text);
  }
  auto outcome = DBSimpleOutcome("TVTClusterState:GlobalAgentSyncInfoWrite", std::move(reply),
                                 {ReDBErr, ReDBOK});
  if (!outcome) return std::unexpected(outcome.error());
  Metrics.SyncSucceeded(TVTSyncKind::kRecords, Now());
  return {};
}

}  // namespace vt_cluster_state
