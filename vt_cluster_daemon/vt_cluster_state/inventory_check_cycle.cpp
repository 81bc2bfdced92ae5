// The master's inventory check cycle: every Timings.TableCheckCycle (and
// soon after a worker joins, see inventory_afresh.hpp), for
// every agent of the key map but 000, one "sync_info_timestamp_check" per
// component whose lock state lets it be checked, then one
// "sync_info_sca_timestamp_check" per agent whose assessment tables are
// neither gathering nor checked within Timings.SCARecheckAfter.
//
// Under the locks only decisions are made and lock states set (the
// clock's time as LockedTime); the frames are sealed and written after
// release, in one SendToWorkers round per kind, so a stalled worker holds
// up neither the row writer nor the other workers. A check whose write
// fails leaves its component "Locked"; the lock deadline brings it back.
// With no registered worker nothing is decided, sent or changed.
#include <fmt/format.h>

#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_cluster_daemon/vt_cluster_state/inventory_tables.hpp"
#include "vt_common/inventory_params.hpp"

namespace vt_cluster_state {
namespace {

namespace td = vt_common_typedef;

bool AnySCAGathering(const TVTRowQueueLockMap& gathering, const std::string& agent_id) {
  const auto agent = gathering.find(agent_id);
  if (agent == gathering.end()) return false;
  for (const auto& [table, senders] : agent->second) {
    if (IsSCATable(table) && !senders.empty()) return true;
  }
  return false;
}

}  // namespace

void TVTClusterState::AgentSyncQueryWorkers(std::stop_token stop) {
  do {
    AgentSyncQueryCycle();
  } while (InventoryCycleWake.Sleep(stop, Timings.TableCheckCycle));
}

void TVTClusterState::AgentSyncQueryCycle() {
  std::vector<std::string> ids;
  {
    toolchains::MutexLock lock(&ClientKeysMux);
    for (const auto& [id, line] : ClientKeysMap) {
      if (id != "000") ids.push_back(id);
    }
  }
  {
    toolchains::MutexLock lock(&WorkerClientMux);
    if (WorkerClients.empty()) return;
  }
  SendSyncInfoChecks(ids);
  SendSCASyncInfoChecks(ids);
}

void TVTClusterState::SendSyncInfoChecks(const std::vector<std::string>& agent_ids) {
  constexpr std::string_view kPrefix = "TVTClusterServer:SendSyncInfoChecks:";
  std::vector<td::TVTAgentTableTimeStampTransport> checks;
  {
    toolchains::MutexLock lock(&DBVelmorAgentTimeStampUpdateMux);
    const auto now = Now();
    const auto periods = TableCheckPeriods();
    for (const std::string& id : agent_ids) {
      for (const auto& [component, table] : kInventoryComponents) {
        const std::string name(component);
        auto& states = DBTableLockMap[id];
        const auto found = states.find(name);
        const auto decision =
            DecideTableCheck(found == states.end() ? std::nullopt : std::optional(found->second),
                             now, DBRowsGathering(id, table), periods);
        switch (decision) {
          case TVTTableCheck::kSkipWaiting:
            DebugLog("14",
                     fmt::format("{}info - Waiting for master queue thread to unlock...", kPrefix));
            continue;
          case TVTTableCheck::kSkipLocked:
            DebugLog("14",
                     fmt::format("{}info - Agent: {} , Table: {} | Locked", kPrefix, id, name));
            continue;
          case TVTTableCheck::kSkipRecent:
            continue;
          case TVTTableCheck::kSendUnlocked:
            DebugLog("14",
                     fmt::format("{}info - Agent: {} , Table: {} | Unlocked", kPrefix, id, name));
            break;
          case TVTTableCheck::kSendLockExpired:
            DebugLog("14", fmt::format("{}info - Agent: {} , Table: {} | Lock expired, no answer "
                                       "came",
                                       kPrefix, id, name));
            break;
          case TVTTableCheck::kSendFirst:
            break;
        }
        states[name] = {std::string(kTableLocked), now};
        std::string stamp;
        if (auto a = DBTableTimeStampMap.find(id); a != DBTableTimeStampMap.end()) {
          if (auto c = a->second.find(name); c != a->second.end()) stamp = c->second;
        }
        checks.push_back({id, name, std::move(stamp)});
      }
    }
  }
  SendInventoryFrames(checks, kPrefix);
}

void TVTClusterState::SendSCASyncInfoChecks(const std::vector<std::string>& agent_ids) {
  constexpr std::string_view kPrefix = "TVTClusterServer:SendSCASyncInfoChecks:";
  std::vector<td::TVTSCATimeStampTransport> checks;
  {
    toolchains::MutexLock sync_lock(&DBAgentSyncMux);
    toolchains::MutexLock lock(&DBVelmorAgentTimeStampUpdateMux);
    const auto now = Now();
    for (const std::string& id : agent_ids) {
      if (AnySCAGathering(DBMasterRowQueueThreadLockMap, id)) continue;
      if (auto sent = DBSCACheckSentTime.find(id);
          sent != DBSCACheckSentTime.end() && now - sent->second <= Timings.SCARecheckAfter) {
        continue;
      }
      DBSCACheckSentTime[id] = now;
      td::TVTSCATimeStampTransport check{id, std::nullopt};
      if (auto scans = DBAgentCurrentSyncSCAScanInfo.find(id);
          scans != DBAgentCurrentSyncSCAScanInfo.end() && !scans->second.empty()) {
        check.TimeStampMap.emplace();
        for (const auto& [policy, scan] : scans->second) {
          (*check.TimeStampMap)[policy] = std::to_string(scan.EndScan);
        }
      }
      checks.push_back(std::move(check));
    }
  }
  SendInventoryFrames(checks, kPrefix);
}

template <typename Check>
void TVTClusterState::SendInventoryFrames(const std::vector<Check>& checks,
                                          std::string_view prefix) {
  if (checks.empty()) return;
  const std::string key = MasterKey();
  std::vector<std::string> frames;
  frames.reserve(checks.size());
  std::string scratch;
  for (const Check& check : checks) {
    toolchains::Result<std::string> frame;
    if constexpr (std::is_same_v<Check, td::TVTSCATimeStampTransport>) {
      frame = vt_common::SCATimestampCheckFrame(key, check, scratch);
    } else {
      frame = vt_common::SyncInfoTimestampCheckFrame(key, check, scratch);
    }
    if (!frame) {
      Log(0, fmt::format("{}error - Failed to encrypt row info.", prefix));
      continue;
    }
    frames.push_back(std::move(*frame));
  }
  for (const auto& result : SendToWorkers(frames, TVTWorkerSet::kNotLoopback)) {
    if (!result.Failure) continue;
    if (result.Failure->Is(toolchains::ErrorKind::kTimeout)) {
      Log(0, fmt::format("{}error - Timeout sending to WriteChan", prefix));
    }
    Log(0, fmt::format("{}error - {} of {} checks sent to {}: {}", prefix, result.Sent,
                       frames.size(), result.Addr, result.Failure->message()));
  }
}

}  // namespace vt_cluster_state
