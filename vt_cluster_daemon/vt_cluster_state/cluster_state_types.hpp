// Small value types of TVTClusterState's fields and operations.
// Plain values; not synchronised.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "toolchains/file_tools/file_owner.hpp"
#include "vt_cluster_daemon/vt_cluster_state/table_lock.hpp"
#include "vt_common/vt_common_typedef/inventory_records.hpp"
#include "vt_common/vt_common_typedef/sca_records.hpp"

namespace vt_cluster_state {

// Room of the queues between the node's threads.
inline constexpr size_t kQueueCapacity = 4096;

// Numeric ids of a user and a group looked up by name.
using TVTUserGroupIds = toolchains::file_tools::TFileOwner;

// Result of the agent keys digest refresh: Changed with the file's bytes
// when the digest differs from the one last stored.
struct TVTClientKeysMD5Update {
  bool Changed = false;
  std::string Bytes;
  bool Recreated = false;  // the file was missing and has just been created empty
};

// Outcome of one agent key change applied through the registration daemon:
// the line the key file holds for the entry's ID afterwards (none when it
// holds none), and whether that is what was asked (an add held as sent, a
// removal gone).
struct TVTClientKeysApplied {
  std::optional<std::string> Held;
  bool AsAsked = false;
};

// Transfers a worker keeps at once: integrity-listed files, shared
// configuration files.
inline constexpr size_t kMaxIntegrityTransfers = 256;
inline constexpr size_t kMaxSharedConfigTransfers = 64;

// Integrity list: directory prefix (ending in "/") -> file names.
using TVTIntegrityList = std::map<std::string, std::vector<std::string>>;
// Shared configuration digests: directory key ("root" for the top) ->
// file name -> MD5 digest (16 bytes).
using TVTSharedConfigHashMap = std::map<std::string, std::map<std::string, std::string>>;
// The configuration thread between two turns; owned by that thread.
struct TVTSharedConfigTurn {
  std::chrono::steady_clock::time_point LastHash{};
  bool FirstPass = true;
  std::set<std::string> SkipLogged;  // entries whose skip was logged
};

// Agent ID -> component -> time stamp text.
using TVTTableTimeStampMap = std::map<std::string, std::map<std::string, std::string>>;
// Agent ID -> component -> lock state (table_lock.hpp).
using TVTTableLockMap = std::map<std::string, std::map<std::string, TVTDBTableLockState>>;
// Agent ID -> component -> the agent's sync_info row of that component.
using TVTAgentSyncInfoMap =
    std::map<std::string, std::map<std::string, vt_common_typedef::TVTSyncInfo>>;
// Agent ID -> policy ID -> the scan summary of that policy.
using TVTAgentSCAScanMap =
    std::map<std::string, std::map<std::string, vt_common_typedef::TVTSCAScanInfo>>;
// Agent ID -> table -> sender -> arrival time of the transfer's last row.
using TVTRowQueueLockMap =
    std::map<std::string,
             std::map<std::string, std::map<std::string, std::chrono::system_clock::time_point>>>;

// Agent groups: agent ID (three digits, leading zeros) -> group name; an
// empty name means no group (see vt_common/agent_group_params.hpp).
using TVTAgentGroupMap = std::map<std::string, std::string>;

// The master's group watcher between two cycles: the map it last read and
// whether a cycle has succeeded yet. Owned by the watcher thread alone.
struct TVTAgentGroupWatch {
  TVTAgentGroupMap Previous;
  bool FirstCycle = true;
};

struct TVTQueueDepth {
  std::string Name;
  size_t Size = 0;
  size_t Capacity = 0;
};

// The node's fixed periods, pauses and time limits in one place. The node
// runs with these values; unit tests shorten them before the threads that
// read them start. Periods that cluster.json sets are not here (see
// cluster_data.cpp), except the default and the floor that apply to them.
struct TVTClusterTimings {
  using ms = std::chrono::milliseconds;
  using s = std::chrono::seconds;

  // Pauses before the state's core threads start.
  ms RegistrationWatcherWorkerStart = s(10);  // agent registration watcher, worker
  ms GroupWatcherStart = s(15);               // agent group watcher, master
  ms WorkerDatabaseThreadsStart = s(2);       // inventory scanner and global record reader

  // Periods of the fixed-period threads.
  ms TableCheckCycle = s(30);           // master's table check cycle
  ms JoinCheckDelay = s(2);             // master: the extra check cycle after a worker joins
  ms InventoryScanPeriod = s(300);      // worker's inventory scanner
  ms GlobalRecordPeriod = s(25);        // worker's global record reader
  ms ReconciliationDelay = s(3);        // agent keys reconciliation after a link comes up
  ms SharedConfigsSyncDefault = s(60);  // shared configuration sync without a valid setting
  s PeriodFloor = s(1);                 // shortest period honoured from cluster.json

  // Writes and waits for room.
  ms WriterDeadline = s(300);  // one frame on a peer connection
  ms QueueRoomWait = s(10);    // a sender waiting for room on WriteChan or WorkerClientChan
  ms BroadcastRound = s(10);   // one round of frames sent to every worker (worker_broadcast)

  // Polls of queue-driven threads.
  ms QueuePoll = ms(10);                // writers, forwarders, row queue
  ms KeyBroadcastDeadline = s(30);      // one round of key changes to the workers
  ms KeyReplyDeadline = s(30);          // the master's key list to one worker
  ms ActiveAgentListLimit = s(60);      // agent_control -l
  ms RegistrationCheckDefault = s(10);  // watcher period while cluster.json lacks a valid one
  ms RowSweepPoll = s(1);               // row writer: longest time between two sweeps
  ms DatabaseBroadcastPoll = s(5);      // master's row forwarder
  ms GlobalRecordSendPause = ms(250);   // worker's global record sender
  ms GlobalRecordQueryPause = ms(10);   // between two global record queries
  ms AlertClockPoll = ms(100);          // master's daily alert file switch
  ms AlertRolloverRetry = s(3);         // after a failed switch

  // Integrity-listed file transfers on a worker: the wait after a
  // fragment before missing ones are asked again, and the rounds of asking
  // before the transfer is dropped. The report thread's tick.
  ms CRCResetDelay = s(30);
  int CRCResetRounds = 3;
  ms IntegrityReportTick = s(1);
  // One announcement of the shared configuration to every worker.
  ms SharedConfigAnnounceDeadline = s(60);

  // Inventory table sync. The master checks an unlocked component again
  // TableRecheckAfter after its last check and a locked one after
  // TableLockDeadline (its answer is then taken as lost). A row transfer is
  // complete once no row of it came for RowQuietPeriod. A worker reuses
  // its list of active agents for ActiveAgentCacheLife.
  ms TableRecheckAfter = s(60);
  ms TableLockDeadline = std::chrono::minutes(5);
  ms RowQuietPeriod = s(15);
  ms ActiveAgentCacheLife = s(5);
  ms RowForwardRound = s(60);  // one round of rows passed on to the other workers
  // The master skips an agent's assessment check for SCARecheckAfter after
  // the last one it queued.
  ms SCARecheckAfter = s(60);
  // Worker's table answers: reads at once, checks waiting for a reader,
  // rows read and not yet sent (a check that would pass this is not
  // answered), and checks kept until the scanner's first pass.
  size_t TableAnswerWorkers = 2;
  size_t TableAnswerPending = 1024;
  size_t TableAnswerRowCap = 250000;
  size_t EarlyCheckCap = 4096;

  // Worker malware scans: agent_control runs at once, and the longest a
  // run may take before it is killed and counted as failed.
  size_t MalwareScanWorkers = 4;
  ms MalwareScanRunLimit = s(60);
};

// A period member of cluster.json: its path under the top-level object and
// the seconds one unit of it stands for.
struct TVTClusterInterval {
  std::vector<std::string_view> Path;
  int UnitSeconds = 1;
};

// The three periods without default; cluster.json must hold them as numbers.
inline const TVTClusterInterval kAgentRegistrationCheckInterval{
    {"intervals", "agent_registration_check_sec"}, 1};
inline const TVTClusterInterval kRecalculateIntegrityListInterval{
    {"intervals", "master", "recalculate_integrity_list_min"}, 60};
inline const TVTClusterInterval kSyncIntegrityFilesInterval{
    {"intervals", "worker", "sync_integrity_files_min"}, 60};

}  // namespace vt_cluster_state
