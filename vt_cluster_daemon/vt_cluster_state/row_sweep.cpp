// The row writer's sweep: which gathered transfers are finished, and how.
//
// A transfer quiet for Timings.RowQuietPeriod is
//   - short (fewer rows than announced): kept for up to six more sweeps,
//     then failed;
//   - an acknowledgment (one row flagged same_time_stamp): finished without
//     any database command, the stored time stamp kept;
//   - complete (exactly the announced rows, none refused): checked (agent ID
//     of digits, a writable table), turned into commands, and only then the
//     table is cleared and written under one hold of the database lock. A
//     failed clear is tried again after a pause that doubles, and fails the
//     transfer after RowLimits.ClearTries tries;
//   - anything else: failed.
// Finishing unlocks the table's component, stores the answer's time stamp
// (stored transfers), sets or erases the agent's assessment scan map (master,
// sca_ tables), queues a stored transfer for the forwarder (master), and
// removes the rows of that agent's table from every sender.
#include <fmt/format.h>

#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_cluster_daemon/vt_cluster_state/insert_forms.hpp"
#include "vt_cluster_daemon/vt_cluster_state/inventory_tables.hpp"
#include "vt_common/row_parsers/agent_id.hpp"

namespace vt_cluster_state {
namespace {

constexpr std::string_view kTag = "TVTClusterState:DBMasterRowQueueWriteThread";
constexpr int kShortfallSweeps = 5;  // a short transfer is failed at the sweep after this many

struct TransferKey {
  std::string agent, table, sender;
};

}  // namespace

void TVTClusterState::DBRowWriterSweep() {
  const auto now = Now();
  if (RowsRefusedUnlogged > 0) {
    Log(0, fmt::format("{}:error - Refused {} rows of new transfers: node row budget full", kTag,
                       RowsRefusedUnlogged));
    RowsRefusedUnlogged = 0;
  }
  std::vector<TransferKey> due;
  {
    toolchains::MutexLock lock(&DBVelmorAgentTimeStampUpdateMux);
    for (const auto& [agent, tables] : DBMasterRowQueueThreadLockMap) {
      for (const auto& [table, senders] : tables) {
        for (const auto& [sender, arrived] : senders) {
          if (now - arrived >= Timings.RowQuietPeriod) due.push_back({agent, table, sender});
        }
      }
    }
  }
  for (const TransferKey& key : due) dbSweepTransfer(key.agent, key.table, key.sender, now);
}

void TVTClusterState::dbSweepTransfer(const std::string& agent, const std::string& table,
                                      const std::string& sender,
                                      std::chrono::system_clock::time_point now) {
  auto a = DBRowWriter.Transfers.find(agent);
  if (a == DBRowWriter.Transfers.end() || !a->second.contains(table) ||
      !a->second[table].contains(sender)) {
    return;  // finished with another sender's transfer of the same table
  }
  TVTRowTransfer& transfer = a->second[table][sender];
  const size_t received = transfer.Rows.size() + transfer.Extra;
  const auto total = static_cast<size_t>(std::max<int64_t>(transfer.Total, 0));
  if (!transfer.Refused && received > 0 && received < total) {
    int& shortfalls = DBRowWriter.Shortfalls[agent][table];
    if (shortfalls <= kShortfallSweeps) {
      ++shortfalls;
      return;
    }
    DebugLog("4", fmt::format("{}:info - Time limit and attempts exceeded, Number of rows is less "
                              "than TotalIncoming. Purging queues for agent {} on table {}",
                              kTag, agent, table));
  }
  const bool ack =
      transfer.Extra == 0 && transfer.Rows.size() == 1 && transfer.Rows.front().SameTimeStamp;
  const bool complete = !ack && !transfer.Refused && transfer.Extra == 0 && received == total;
  if (ack) return dbFinishTransfer(agent, table, sender, TVTTransferEnd::kAcknowledged);
  if (!complete) {
    if (received > 0) {
      DebugLog("4", fmt::format("{}:info - AgentId: {} | Table: {} | rows received: {} | rows "
                                "expected: {}",
                                kTag, agent, table, received, transfer.Total));
      DebugLog("4", fmt::format("{}:info - Requeuing...", kTag));
    }
    return dbFinishTransfer(agent, table, sender, TVTTransferEnd::kFailed);
  }
  if (!vt_common::IsAgentIDText(agent) || FindInsertForm(table) == nullptr) {
    return dbFinishTransfer(agent, table, sender, TVTTransferEnd::kFailed);
  }
  if (now < transfer.NextClear) return;
  if (auto end = dbStoreTransfer(agent, table, transfer, now)) {
    if (*end == TVTTransferEnd::kStored) DBRowWriter.Shortfalls[agent].erase(table);
    dbFinishTransfer(agent, table, sender, *end);
  }
}

std::optional<TVTTransferEnd> TVTClusterState::dbStoreTransfer(
    const std::string& agent, const std::string& table, TVTRowTransfer& transfer,
    std::chrono::system_clock::time_point now) {
  DebugLog("4", fmt::format("TotalReceived: {} | TotalIncomingDetected: {}", transfer.Rows.size(),
                            transfer.Total));
  vt_common_typedef::TVTDBOperation operation;
  if (auto generated = DBGenerateOperations(transfer.Rows, operation); !generated) {
    Log(0, generated.error().message());
    Log(0, fmt::format("{}:error - Failed to write data to tevra-db...", kTag));
    return TVTTransferEnd::kFailed;
  }
  DebugLog("4",
           fmt::format("{}:info - Starting update for agent {} for table {}", kTag, agent, table));
  TVTTableReplace replaced = DBReplaceTable(agent, table, operation);
  if (!replaced.Clear) {
    Log(0, replaced.Clear.error().message());
    Log(0, fmt::format("TVTClusterSTate:DBMasterRowQueueWriteThread:error - Failed to clear table "
                       "{} for agent {}",
                       table, agent));
    if (++transfer.ClearFailures >= RowLimits.ClearTries) return TVTTransferEnd::kFailed;
    transfer.NextClear = now + RowLimits.ClearBackoff * (1 << (transfer.ClearFailures - 1));
    return std::nullopt;
  }
  if (!replaced.Write) {
    Log(0, replaced.Write.error().message());
    Log(0, fmt::format("{}:error - Failed to write data to tevra-db...", kTag));
    return TVTTransferEnd::kFailed;
  }
  Metrics.SyncSucceeded(TVTSyncKind::kTables, Now());
  return TVTTransferEnd::kStored;
}

void TVTClusterState::dbFinishTransfer(const std::string& agent, const std::string& table,
                                       const std::string& sender, TVTTransferEnd end) {
  auto& senders = DBRowWriter.Transfers[agent][table];
  const size_t bytes = senders[sender].Bytes;
  std::vector<vt_common_typedef::TVTRowInfoTransport> rows = std::move(senders[sender].Rows);
  for (const auto& [who, transfer] : senders) DBRowWriter.Bytes -= transfer.Bytes;
  DBRowWriter.Transfers[agent].erase(table);
  if (DBRowWriter.Transfers[agent].empty()) DBRowWriter.Transfers.erase(agent);

  const bool stored = end == TVTTransferEnd::kStored;
  if (stored && IsMaster()) {
    WorkerStatus.TableStored(sender, agent, table, static_cast<int64_t>(rows.size()), Now());
  }
  const std::string stamp = stored ? rows.front().TableTimeStamp : std::string();
  auto scans = stored ? rows.front().SCATimeStampMap : std::nullopt;
  if (stored && IsMaster()) {
    if (!DBBroadcastChan.push_for(TVTDBBroadcastData{sender, std::move(rows)}, bytes,
                                  Timings.QueueRoomWait, Threads.Token())) {
      Log(0, fmt::format("{}:error - Forwarding queue full, rows of agent {} on table {} not "
                         "passed on",
                         kTag, agent, table));
    }
  }
  toolchains::MutexLock sync_lock(&DBAgentSyncMux);
  toolchains::MutexLock lock(&DBVelmorAgentTimeStampUpdateMux);
  const auto component = ComponentOfTable(table);
  if (IsSCATable(table) && IsMaster()) {
    if (stored && table == kSCAScanMapTable) {
      DBAgentCurrentSyncSCAScanInfo[agent] = scans.value_or(TVTAgentSCAScanMap::mapped_type{});
    } else if (end == TVTTransferEnd::kFailed) {
      DBAgentCurrentSyncSCAScanInfo.erase(agent);
    }
  } else if (component.has_value()) {
    if (stored) DBTableTimeStampMap[agent][std::string(*component)] = stamp;
    DBTableLockMap[agent][std::string(*component)].LockState = kTableUnlocked;
  }
  if (auto a = DBMasterRowQueueThreadLockMap.find(agent);
      a != DBMasterRowQueueThreadLockMap.end()) {
    a->second.erase(table);
    if (a->second.empty()) DBMasterRowQueueThreadLockMap.erase(a);
  }
}

}  // namespace vt_cluster_state
