// The master's side of agent groups: the group table read, the
// "agent_group_updates" frame, the send to one worker (reconciliation) and
// the broadcast to all (watcher). The frame is built before any connection
// is touched and without any lock; a single write has the deadline
// Timings.BroadcastRound, and the broadcast goes through SendToWorkers, so
// no registry or database lock is held while writing.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "toolchains/net_tools/deadline.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_common/agent_group_params.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/frame.hpp"
#include "vt_common/row_parsers/agent_id.hpp"

namespace vt_cluster_state {
namespace {

using toolchains::Fail;

// "group" is an SQL keyword, so the column name has to stay in double quotes; the raw string saves
// escaping them.
constexpr const char* kGroupTableQuery = R"(SELECT "id", "group" FROM agent;)";
constexpr std::string_view kFlag = "agent_group_updates";

// The frame for `ids` with names from `groups`; `op` names the caller in the
// log lines and error texts.
toolchains::Result<std::string> GroupUpdatesFrame(TVTClusterState& state, std::string_view op,
                                                  const std::vector<std::string>& ids,
                                                  const TVTAgentGroupMap& groups) {
  // An ID listed twice in `ids` ends up as one entry, because the updates are keyed by ID.
  TVTAgentGroupMap updates;
  for (const std::string& id : ids) {
    // Agent 000 never goes out, and a worker skips it on arrival as well. If `ids` holds nothing
    // else, a frame is still built, with no updates in it.
    if (id == "000") {
      state.Log(
          0, fmt::format("TVTClusterState:{}:info - Skipping agent 000 (local manager agent)", op));
      continue;
    }
    // An ID missing from `groups` is sent with an empty name, which a worker applies by deleting
    // the group file and setting the row to NULL. That is how a removal travels: ids 001 and 002
    // with groups {001: web} give {001: web, 002: ""}.
    const auto it = groups.find(id);
    updates[id] = it == groups.end() ? "" : it->second;
  }
  auto item =
      vt_common::MakeEncryptedItem(state.MasterKey(), vt_common::AgentGroupUpdatesJson(updates));
  if (!item)
    return Fail(fmt::format("TVTClusterState:{}:error - Failed to encrypt group update data", op));
  std::string scratch;
  return vt_common::EncodeSingleItemFrame(kFlag, *item, scratch);
}

}  // namespace

// An empty table counts as success here. Whether to believe it is left to the callers, which
// compare it with what they already hold: AgentGroupWatchCycle with its previous map,
// ProcessAgentGroupsCheck with the worker's offer.
toolchains::Result<TVTAgentGroupMap> TVTClusterState::AgentGroupTableRead() {
  auto text = DBGlobalQuery(kGroupTableQuery);
  if (!text) return std::unexpected(text.error());
  return vt_common::ParseAgentGroupTable(*text);
}

// Success does not prove that a frame went out: on a node that is not the master this returns
// success without writing.
toolchains::Status TVTClusterState::SendAgentGroupUpdates(
    const std::vector<std::string>& ids, const TVTAgentGroupMap& groups,
    const std::shared_ptr<toolchains::net::Conn>& conn) {
  if (!IsMaster()) {
    Log(0,
        "TVTClusterState:SendAgentGroupUpdates:info - Skipping group updates on non-master node");
    return {};
  }
  auto frame = GroupUpdatesFrame(*this, "SendAgentGroupUpdates", ids, groups);
  if (!frame) return std::unexpected(frame.error());
  // The connection may be null; that is turned into an error before the pointer is used.
  if (!conn)
    return Fail(
        "TVTClusterState:SendAgentGroupUpdates:error - Failed to send group updates: no "
        "connection");
  auto sent = conn->Write(*frame, toolchains::net::Deadline::After(Timings.BroadcastRound));
  if (sent) {
    // Traffic and sync time are recorded only after a complete write, so a failed send leaves both
    // metrics as they were.
    Metrics.CountOut(*frame);
    Metrics.SyncSucceeded(TVTSyncKind::kGroups, Now());
    return {};
  }
  // A write cut off by its deadline leaves the stream unusable.
  ForgetWorkerClient(conn);
  // The kind of the write error is passed on, so a caller can still tell a time-out from other
  // failures.
  return Fail("TVTClusterState:SendAgentGroupUpdates:error - Failed to send group updates: " +
                  sent.error().message(),
              sent.error().kind());
}

// Compares in two passes, first the master's agents against the offer, then the agents only the
// worker has, and sends just the differences. An error means that the master's table could not be
// read or believed; a failed send is logged and still returns success.
toolchains::Status TVTClusterState::ProcessAgentGroupsCheck(
    const TVTAgentGroupMap& worker_groups, const std::shared_ptr<toolchains::net::Conn>& conn) {
  constexpr std::string_view kPrefix = "TVTClusterState:ProcessAgentGroupsCheck:";
  auto master = AgentGroupTableRead();
  if (!master) {
    return Fail(fmt::format("{}error - Failed to query global database: {}", kPrefix,
                            master.error().message()),
                master.error().kind());
  }
  if (master->empty() && !worker_groups.empty()) {
    // An over-long "ok" reply reads as an empty table; taking it would clear
    // every group the worker holds.
    return Fail(
        fmt::format("{}error - Failed to query global database: empty group table while "
                    "the worker offers {} agents",
                    kPrefix, worker_groups.size()));
  }
  std::vector<std::string> updates;
  for (const auto& [id, name] : *master) {
    const auto it = worker_groups.find(id);
    // The conditional yields a temporary string, which this reference keeps alive until the end of
    // the iteration.
    const std::string& worker_name = it == worker_groups.end() ? "" : it->second;
    // An agent the worker did not offer counts as a difference even if its group is empty on the
    // master, so comparing the names alone would not do.
    if (it != worker_groups.end() && worker_name == name) continue;
    Log(0, fmt::format("{}info - Group mismatch for agent {}: master='{}', worker='{}'", kPrefix,
                       id, name, worker_name));
    updates.push_back(id);
  }
  for (const auto& [id, name] : worker_groups) {
    if (master->contains(id)) continue;
    // The ID must already be in its formatted form: "1" formats to "001", differs from itself and
    // is passed over.
    auto formatted = vt_common::FormatAgentID(id);
    if (!formatted || *formatted != id || id == "000") continue;  // never echo a malformed ID
    Log(0, fmt::format("{}info - Agent {} present on worker but not master; clearing worker group",
                       kPrefix, id));
    updates.push_back(id);
    (*master)[id] = "";
  }
  if (updates.empty()) return {};
  Log(0, fmt::format("{}info - Sending group updates for agents: [{}]", kPrefix,
                     fmt::join(updates, " ")));
  // The failure stops at the log, so the worker keeps its old groups until a later send reaches
  // it.
  if (auto sent = SendAgentGroupUpdates(updates, *master, conn); !sent) {
    Log(0, sent.error().message());
  }
  return {};
}

// `changed` may name agents that `current` no longer has; they go out with an empty name. A worker
// that misses the frame is only logged, and the watcher moves on to the new map regardless, so the
// same change is not broadcast again. ProcessAgentGroupsCheck can still bring that worker up to
// date.
void TVTClusterState::BroadcastAgentGroupChanges(const std::vector<std::string>& changed,
                                                 const TVTAgentGroupMap& current) {
  constexpr std::string_view kPrefix = "TVTClusterState:BroadcastAgentGroupChanges:";
  if (!IsMaster()) {
    Log(0, fmt::format("{}info - Skipping broadcast on non-master node", kPrefix));
    return;
  }
  auto frame = GroupUpdatesFrame(*this, "BroadcastAgentGroupChanges", changed, current);
  if (!frame) {
    Log(0, frame.error().message());
    return;
  }
  size_t registered = 0;
  {
    // The lock covers only the count and the scan for null entries and is released before the
    // sending starts. The registry may change in between, so `registered`, which includes null
    // entries, is a snapshot for the log and the early return.
    toolchains::MutexLock lock(&WorkerClientMux);
    registered = WorkerClients.size();
    for (const auto& [ip, conn] : WorkerClients) {
      if (!conn)
        Log(0, fmt::format("{}warning - Skipping nil connection for client {}", kPrefix, ip));
    }
  }
  Log(0, fmt::format("{}info - Broadcasting to {} worker clients", kPrefix, registered));
  if (registered == 0) {
    Log(0, fmt::format("{}info - No worker clients connected, skipping broadcast", kPrefix));
    return;
  }
  // Passes the one frame as a list of length one; `frame` has to outlive the call.
  for (const auto& result : SendToWorkers({&*frame, 1}, TVTWorkerSet::kAll)) {
    if (result.Failure) {
      Log(0, fmt::format("{}error - Failed to send group updates to client {}: {}", kPrefix,
                         result.Addr, result.Failure->message()));
    } else {
      Log(0, fmt::format("{}info - Successfully sent group updates to client {}", kPrefix,
                         result.Addr));
    }
  }
}

}  // namespace vt_cluster_state
