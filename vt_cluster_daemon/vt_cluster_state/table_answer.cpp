// The worker's answers to the master's inventory checks.
//
// A check is compared on the link's receiving thread against a copy of the
// worker's time stamp (taken under DBAgentSyncMux, released at once); the
// answer itself runs on TableAnswers, one per (agent, component) at a
// time. A whole-table answer carries the time stamp it was compared with,
// so rows are never paired with a newer completion time than their own.
// Rows read and not yet sent are counted in DBAnswerRowsHeld: an answer
// that would pass Timings.TableAnswerRowCap is not read (the master's lock
// deadline asks again). Checks that arrive before the scanner's first pass
// are kept, one per (agent, component), and answered when it ends.
#include <fmt/format.h>

#include "toolchains/base/go_format.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_cluster_daemon/vt_cluster_state/inventory_tables.hpp"
#include "vt_common/row_parsers/agent_id.hpp"

namespace vt_cluster_state {
namespace {

namespace td = vt_common_typedef;

constexpr std::string_view kComparePrefix = "TVTClusterState:CheckReceivedTimestamp:";
constexpr std::string_view kAnswerPrefix = "TVTClusterState:RunTableSync:";

}  // namespace

// True means that the caller has nothing left to do: the check was kept, or dropped because the
// store is full. False means that the first scan is over and the caller must answer now.
bool TVTClusterState::KeepEarlyCheck(const std::string& agent_id, const std::string& component,
                                     TVTEarlyCheck check) {
  toolchains::MutexLock lock(&EarlyChecksMux);
  if (DBAgentInfoScanned) return false;
  auto key = std::make_pair(agent_id, component);
  // The cap holds back new keys only. With a cap of 2 and checks kept for A and B, a newer check
  // for A replaces the old one, while one for C is dropped.
  if (!EarlyChecks.contains(key) && EarlyChecks.size() >= Timings.EarlyCheckCap) {
    Log(0, fmt::format("{}warning - Too many checks before the first inventory scan, check of "
                       "agent {} dropped",
                       kComparePrefix, agent_id));
    return true;
  }
  EarlyChecks[std::move(key)] = std::move(check);
  return true;
}

void TVTClusterState::AnswerEarlyChecks() {
  std::map<std::pair<std::string, std::string>, TVTEarlyCheck> kept;
  {
    toolchains::MutexLock lock(&EarlyChecksMux);
    if (DBAgentInfoScanned) return;
    // The flag changes under the same lock as the swap, so a check is either in the swapped map or
    // answered directly by its caller. It must be set before the replay below, or KeepEarlyCheck
    // would store the checks again.
    DBAgentInfoScanned = true;
    kept.swap(EarlyChecks);
  }
  // Runs without EarlyChecksMux, because both functions called here take it again in
  // KeepEarlyCheck.
  for (const auto& [key, check] : kept) {
    // An empty component marks an SCA check; CheckReceivedSCATimestamps stores it that way, with
    // the map in place of a single time stamp.
    if (key.second.empty()) {
      CheckReceivedSCATimestamps(key.first, check.SCAMap);
    } else {
      CheckReceivedTimestamp(key.first, key.second, check.TimeStamp);
    }
  }
}

void TVTClusterState::SubmitAnswer(const std::string& agent_id, std::string_view what,
                                   TVTTableAnswerPool::Task task) {
  // The key joins agent and table, so different tables of one agent can be under way together,
  // while a repeated check of the same table is not queued twice.
  switch (TableAnswers.Submit(agent_id + "|" + std::string(what), std::move(task))) {
    case TVTAnswerSubmit::kQueued:
      return;
    case TVTAnswerSubmit::kDuplicate:
      DebugLog("14", fmt::format("{}info - Answer for agent {} table {} already under way",
                                 kComparePrefix, agent_id, what));
      return;
    case TVTAnswerSubmit::kFull:
      Log(0, fmt::format("{}warning - Too many table answers waiting, check of agent {} table {} "
                         "not answered",
                         kComparePrefix, agent_id, what));
      return;
  }
}

void TVTClusterState::CheckReceivedTimestamp(const std::string& agent_id,
                                             const std::string& component,
                                             const std::string& master_time_stamp) {
  // Comes before the component is looked up, so an unknown component that was kept early is
  // discarded at the replay.
  if (KeepEarlyCheck(agent_id, component, {master_time_stamp, {}})) return;
  if (!TableOfComponent(component)) return;
  std::optional<std::string> worker_time_stamp;
  {
    toolchains::MutexLock lock(&DBAgentSyncMux);
    const auto agent = DBAgentCurrentSyncInfo.find(agent_id);
    if (agent == DBAgentCurrentSyncInfo.end()) return;
    // The vulnerability time stamp lives in a map of its own, but the agent must still be present
    // in DBAgentCurrentSyncInfo. An unknown agent is passed over silently; a known one without a
    // time stamp is logged.
    if (component == kVulnComponent) {
      if (auto v = DBAgentCurrentVulnMetadata.find(agent_id);
          v != DBAgentCurrentVulnMetadata.end()) {
        worker_time_stamp = std::to_string(v->second.LastFullScan);
      }
    } else if (auto c = agent->second.find(component); c != agent->second.end()) {
      worker_time_stamp = std::to_string(c->second.LastCompletion);
    }
  }
  if (!worker_time_stamp) {
    Log(0, fmt::format("{}error - Received time stamp table does not exist: {}", kComparePrefix,
                       component));
    return;
  }
  // Compared as text: the worker's number is written in plain decimal, so "0100" from the master
  // would differ from "100" and bring the whole table.
  const bool same = *worker_time_stamp == master_time_stamp;
  // The task runs later on another thread, so it holds copies and not references to the arguments.
  SubmitAnswer(agent_id, component, [this, agent_id, component, stamp = *worker_time_stamp, same] {
    RunTableSync(agent_id, component, stamp, same);
  });
}

void TVTClusterState::CheckReceivedSCATimestamps(
    const std::string& agent_id, const std::map<std::string, std::string>& master_map) {
  if (KeepEarlyCheck(agent_id, "", {"", master_map})) return;
  std::map<std::string, td::TVTSCAScanInfo> scans;
  {
    toolchains::MutexLock lock(&DBAgentSyncMux);
    const auto agent = DBAgentCurrentSyncSCAScanInfo.find(agent_id);
    if (agent == DBAgentCurrentSyncSCAScanInfo.end()) return;
    scans = agent->second;
  }
  bool differ = false;
  for (const auto& [policy, scan] : scans) {
    const auto master = master_map.find(policy);
    // The test for a missing policy must come first, since it guards the access to master->second.
    // One missing policy or one other EndScan is enough to send all the SCA tables.
    differ = differ || master == master_map.end() || master->second != std::to_string(scan.EndScan);
  }
  // Unlike a single-table check, a match gets no answer here.
  if (!differ) return;
  SubmitAnswer(agent_id, kSCATablePrefix,
               [this, agent_id, scans = std::move(scans)] { RunSCASyncs(agent_id, scans); });
}

bool TVTClusterState::ReserveAnswerRows(size_t rows) {
  size_t held = DBAnswerRowsHeld.load();
  do {
    // Written as a subtraction so that held + rows cannot overflow; the first test keeps the
    // subtraction from wrapping. With a cap of 1000 and 900 held, 100 rows pass and 101 are
    // refused. A failed exchange reloads held, and the test is made again.
    if (rows > Timings.TableAnswerRowCap || held > Timings.TableAnswerRowCap - rows) return false;
  } while (!DBAnswerRowsHeld.compare_exchange_weak(held, held + rows));
  return true;
}

toolchains::Result<int64_t> TVTClusterState::DBTableRowCount(const std::string& agent_id,
                                                             const std::string& table) {
  if (!vt_common::IsAgentIDText(agent_id)) {
    return toolchains::Fail(fmt::format("{}error - Invalid agent ID {}", kAnswerPrefix,
                                        toolchains::QuoteText(agent_id)));
  }
  toolchains::MutexLock lock(&DBReadWriteMux);
  auto text = DBTableNumRowsReq(agent_id, table);
  if (!text) return std::unexpected(text.error());
  auto count = vt_common::ParseDecimal(*text);
  // A negative count must stop here, because ReadAnswerTable converts the number to an unsigned
  // size.
  if (!count || *count < 0) {
    return toolchains::Fail(fmt::format("{}error - No row count of table {} for agent {}",
                                        kAnswerPrefix, table, agent_id));
  }
  return *count;
}

// Reads `table` of `agent_id` into `wrapper` within the row cap; the rows
// read stay counted in DBAnswerRowsHeld. False (logged) when nothing is
// held.
bool TVTClusterState::ReadAnswerTable(const std::string& agent_id, const std::string& table,
                                      td::TVTRowInfoWrapper& wrapper) {
  auto count = DBTableRowCount(agent_id, table);
  if (!count) {
    Log(0, count.error().message());
    return false;
  }
  if (!ReserveAnswerRows(static_cast<size_t>(*count))) {
    Log(0, fmt::format("{}warning - Table {} of agent {} ({} rows) not answered: {} rows already "
                       "wait to be sent",
                       kAnswerPrefix, table, agent_id, *count, DBAnswerRowsHeld.load()));
    return false;
  }
  auto read = DBVelmorRunQuery(agent_id, table, wrapper);
  // The reservation was made from the count, and the table may have changed before the read. It is
  // given back and the rows really read are added: 100 counted and 103 read leaves 103 held.
  DBAnswerRowsHeld -= static_cast<size_t>(*count);
  if (!read) {
    Log(0, read.error().message());
    return false;
  }
  DBAnswerRowsHeld += wrapper.Rows.size();
  return true;
}

// Never waits: with the queue full (the link down for long) the answer is
// dropped and the master's lock deadline asks again.
void TVTClusterState::QueueAnswer(td::TVTRowInfoWrapper wrapper) {
  // Taken before the wrapper is moved, because the failure path still needs them.
  const size_t rows = wrapper.Rows.size();
  const std::string agent_id = wrapper.AgentID, table = wrapper.TableName;
  // After a successful push the rows stay counted, since they are still waiting to be sent.
  if (DBClientQueuePumpChan.try_push(std::move(wrapper))) return;
  DBAnswerRowsHeld -= rows;
  Log(0, fmt::format("{}warning - Answer queue full, table {} of agent {} not answered",
                     kAnswerPrefix, table, agent_id));
}

void TVTClusterState::RunTableSync(const std::string& agent_id, const std::string& component,
                                   const std::string& worker_time_stamp, bool same_time_stamp) {
  const auto table = TableOfComponent(component);
  if (same_time_stamp) {
    // Equal time stamps need no database read: an answer without rows tells the master so, and it
    // adds nothing to DBAnswerRowsHeld.
    QueueAnswer(
        {.TableName = std::string(table.value_or("")), .AgentID = agent_id, .SameTimeStamp = true});
    return;
  }
  if (!table) {
    Log(0, fmt::format("{}error - Unknown table sent in transport: {}", kAnswerPrefix, component));
    return;
  }
  td::TVTRowInfoWrapper wrapper;
  if (!ReadAnswerTable(agent_id, std::string(*table), wrapper)) return;
  wrapper.TableTimeStamp = worker_time_stamp;
  QueueAnswer(std::move(wrapper));
}

void TVTClusterState::RunSCASyncs(const std::string& agent_id,
                                  const std::map<std::string, td::TVTSCAScanInfo>& scans) {
  std::vector<td::TVTRowInfoWrapper> answers(kSCADetailTables.size());
  // All tables are read before the first is queued, so the master gets no partial set because of a
  // failed read. If the third read fails, the rows of the first two are given back; the failed
  // read holds none itself.
  for (size_t i = 0; i < kSCADetailTables.size(); ++i) {
    if (ReadAnswerTable(agent_id, std::string(kSCADetailTables[i]), answers[i])) continue;
    for (size_t j = 0; j < i; ++j) DBAnswerRowsHeld -= answers[j].Rows.size();
    return;
  }
  for (auto& answer : answers) {
    // Each answer carries the whole scan map that was compared, not a part for its own table.
    answer.SCATimeStampMap = scans;
    QueueAnswer(std::move(answer));
  }
}

}  // namespace vt_cluster_state
