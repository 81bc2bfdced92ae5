// The row writer's intake: the handlers' queue, the writer thread's loop,
// and the gathering of each row into its transfer with the bounds of
// row_writer.hpp. A transfer that passes a bound loses its rows at once and
// keeps only a count, so memory stays within RowLimits.NodeBytes whatever
// the senders send.
#include <fmt/format.h>

#include <algorithm>

#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {
namespace {

constexpr std::string_view kWriterTag = "TVTClusterState:DBMasterRowQueueWriteThread";

}  // namespace

// Blocks the calling handler while the queue is full, trying again after each timed-out push, so a
// slow writer holds senders back. False is returned once a stop is requested.
bool TVTClusterState::DBQueueRow(TVTDBQueueTransport item, const std::stop_token& stop) {
  const size_t bytes = item.Bytes;
  while (!stop.stop_requested()) {
    if (DBQueueChan.push_for(std::move(item), bytes, Timings.QueuePoll * 10, stop)) return true;
  }
  return false;
}

void TVTClusterState::DBMasterRowQueueWriteThread(std::stop_token stop) {
  using Steady = std::chrono::steady_clock;
  auto next_sweep = Steady::now();
  while (!stop.stop_requested()) {
    // Clamped at zero because an overdue sweep would give a negative wait; otherwise the pop waits
    // no longer than the next sweep is away.
    const auto wait = std::max(Steady::duration::zero(), next_sweep - Steady::now());
    if (auto item = DBQueueChan.pop_for(std::chrono::duration_cast<std::chrono::milliseconds>(wait),
                                        stop)) {
      DBRowWriterTake(std::move(*item));
    }
    // Checked after each item as well as after an empty wait, so a queue that never runs dry
    // cannot keep sweeps from happening.
    if (Steady::now() >= next_sweep) {
      DBRowWriterSweep();
      next_sweep = Steady::now() + Timings.RowSweepPoll;
    }
  }
}

void TVTClusterState::DBRowWriterTake(TVTDBQueueTransport item) {
  const vt_common_typedef::TVTRowInfoTransport& row = item.Data;
  if (!IsMaster() && dbServedHere(row.AgentID)) {
    DebugLog("4", fmt::format("{}:info - Agent {} is served here, row of {} from {} not stored",
                              kWriterTag, row.AgentID, row.TableName, item.Sender));
    return;
  }
  // These lookups create empty maps for a new agent or table; the refusal below removes them
  // again, inner map first.
  auto& tables = DBRowWriter.Transfers[row.AgentID];
  auto& senders = tables[row.TableName];
  auto found = senders.find(item.Sender);
  // Only a sender's first row is turned away here; later rows go on to be counted. With 9950 bytes
  // held and a limit of 10000, a 100-byte first row is refused.
  if (found == senders.end() && DBRowWriter.Bytes + item.Bytes > RowLimits.NodeBytes) {
    ++RowsRefusedUnlogged;  // no room for another transfer: nothing is kept of it
    if (senders.empty()) tables.erase(row.TableName);
    if (tables.empty()) DBRowWriter.Transfers.erase(row.AgentID);
    return;
  }
  TVTRowTransfer& transfer = found != senders.end() ? found->second : senders[item.Sender];
  if (found == senders.end()) transfer.Total = row.TotalIncoming;
  {
    toolchains::MutexLock lock(&DBVelmorAgentTimeStampUpdateMux);
    // Refused rows renew the arrival time too, so a transfer is swept only after its sender falls
    // quiet. The sweep finds transfers through this map alone.
    DBMasterRowQueueThreadLockMap[row.AgentID][row.TableName][item.Sender] = Now();
  }
  // At least one, so that an acknowledgment announcing 0 rows still gets its single row stored.
  const size_t announced = static_cast<size_t>(std::max<int64_t>(transfer.Total, 1));
  // Tested first: refusal emptied Rows, so the bounds below could let new rows in again.
  if (transfer.Refused) {
    ++transfer.Extra;
  } else if (transfer.Rows.size() + transfer.Extra >= announced) {
    if (transfer.Extra++ == 0) {
      Log(0, fmt::format("{}:error - Refused rows beyond total_incoming {} for agent {} on table "
                         "{} from {}",
                         kWriterTag, transfer.Total, row.AgentID, row.TableName, item.Sender));
    }
  } else if (transfer.Rows.size() >= RowLimits.TransferRows) {
    dbRefuseRows(transfer, item, "too many rows");
  } else if (transfer.Bytes + item.Bytes > RowLimits.TransferBytes) {
    dbRefuseRows(transfer, item, "too many bytes");
  } else if (DBRowWriter.Bytes + item.Bytes > RowLimits.NodeBytes) {
    dbRefuseRows(transfer, item, "node row budget full");
  } else {
    transfer.Bytes += item.Bytes;
    DBRowWriter.Bytes += item.Bytes;
    transfer.Rows.push_back(std::move(item.Data));
  }
}

void TVTClusterState::dbRefuseRows(TVTRowTransfer& transfer, const TVTDBQueueTransport& item,
                                   std::string_view reason) {
  Log(0, fmt::format("{}:error - Refused the transfer of agent {} on table {} from {} after {} "
                     "rows: {}",
                     kWriterTag, item.Data.AgentID, item.Data.TableName, item.Sender,
                     transfer.Rows.size(), reason));
  // The held bytes leave the node's sum before they are zeroed. Extra takes the dropped rows plus
  // the current one: 50 held rows give 51.
  DBRowWriter.Bytes -= transfer.Bytes;
  transfer.Extra += transfer.Rows.size() + 1;
  transfer.Rows = {};
  transfer.Bytes = 0;
  transfer.Refused = true;
}

// A failed lookup is logged and counts as not served, so the row is gathered.
bool TVTClusterState::dbServedHere(const std::string& agent_id) {
  auto active = ActiveAgentsCached();
  if (!active) {
    Log(0, active.error().message());
    return false;
  }
  return active->contains(agent_id);
}

// The lock is held during the lookup, so callers arriving together wait for one answer. A failure
// empties the cache, which makes the next call ask again.
toolchains::Result<std::set<std::string>> TVTClusterState::ActiveAgentsCached() {
  toolchains::MutexLock lock(&ActiveAgentCacheMux);
  const auto now = std::chrono::steady_clock::now();
  if (ActiveAgentCache.has_value() && now - ActiveAgentCacheTime < Timings.ActiveAgentCacheLife) {
    return *ActiveAgentCache;
  }
  auto active = ActiveAgentTableGet();
  if (!active) {
    ActiveAgentCache.reset();
    return active;
  }
  ActiveAgentCache = *active;
  ActiveAgentCacheTime = std::chrono::steady_clock::now();
  return active;
}

}  // namespace vt_cluster_state
