// TVTClusterState: the one shared record of a cluster node. Each feature's
// operations live in a file of their own (init.cpp, cluster_data.cpp,
// client_keys_data.cpp, alert_files.cpp, database.cpp, ...); this header
// holds the fields, grouped per feature, and the lock rules.
//
// Life: created empty by main, filled once by Init (before any thread that
// reads it runs), then shared by every thread until the process ends. After
// Init, Config, Paths, Hasher, the patterns, the key pair and the queues
// never change; maps and lists change only under the mutex named beside
// them. Tests end a node by destroying the state: Threads is declared last,
// so its destructor stops and joins every thread while the fields exist.
//
// The eleven mutexes and their lock order. A thread that holds several took
// them in the order below and never the other way round:
//   IntegrityMux  ->  ClusterDataMux
//   ClusterDataMux is never held together with ClientKeysMux.
//   On a master: DBAgentSyncMux -> ClientKeysMux -> WorkerClientMux
//                -> DBVelmorAgentTimeStampUpdateMux
//   On a worker: DBAgentSyncMux -> DBVelmorAgentTimeStampUpdateMux
//                -> ClientKeysMux -> WorkerClientMux
//   (DBVelmorAgentTimeStampUpdateMux sits on different sides of
//   ClientKeysMux per role: the check cycle that nests it under
//   WorkerClientMux runs only on a master, the inventory scanner that nests
//   ClientKeysMux under it only on a worker.)
//   AgentSyncMux, AlertTimeDateMux and CLIClientMux nest no other mutex
//   but the two below.
//   DBReadWriteMux is taken after every other mutex except DebugMux (the
//   database operations write debug lines while holding it).
//   EarlyChecksMux and ActiveAgentCacheMux are leaves.
//   DebugMux is a leaf: held only to read or set the level, it may be taken
//   briefly under any other mutex.
// AESMasterKeyMux (not one of the eleven) is a leaf as well, and so are the
// worker status book's own mutex and the inventory cycle wake's.
#pragma once

#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolchains/base/bounded_queue.hpp"
#include "toolchains/base/log_fn.hpp"
#include "toolchains/base/result.hpp"
#include "toolchains/base/thread_annotations.hpp"
#include "toolchains/crypt/ecdsa_key.hpp"
#include "toolchains/crypt/hasher.hpp"
#include "toolchains/file_tools/fd_io.hpp"
#include "toolchains/net_tools/conn.hpp"
#include "toolchains/net_tools/unix_socket.hpp"
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/tevra_config.hpp"
#include "vt_cluster_daemon/vt_cluster_metrics/node_metrics.hpp"
#include "vt_cluster_daemon/vt_cluster_state/byte_bounded_queue.hpp"
#include "vt_cluster_daemon/vt_cluster_state/client_keys_auth.hpp"
#include "vt_cluster_daemon/vt_cluster_state/client_keys_tombstones.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state_types.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cycle_wake.hpp"
#include "vt_cluster_daemon/vt_cluster_state/db_exchange.hpp"
#include "vt_cluster_daemon/vt_cluster_state/detached_tasks.hpp"
#include "vt_cluster_daemon/vt_cluster_state/latest_record_queue.hpp"
#include "vt_cluster_daemon/vt_cluster_state/malware_scan.hpp"
#include "vt_cluster_daemon/vt_cluster_state/row_writer.hpp"
#include "vt_cluster_daemon/vt_cluster_state/signal_listener.hpp"
#include "vt_cluster_daemon/vt_cluster_state/state_threads.hpp"
#include "vt_cluster_daemon/vt_cluster_state/table_answer_pool.hpp"
#include "vt_cluster_daemon/vt_cluster_state/table_lock.hpp"
#include "vt_cluster_daemon/vt_cluster_state/worker_broadcast.hpp"
#include "vt_cluster_daemon/vt_cluster_state/worker_status.hpp"
#include "vt_common/file_fragments.hpp"
#include "vt_common/vt_common_typedef/agent_info.hpp"
#include "vt_common/vt_common_typedef/client_keys_wrap.hpp"
#include "vt_common/vt_common_typedef/db_operation.hpp"
#include "vt_common/vt_common_typedef/file_owner_data.hpp"
#include "vt_common/vt_common_typedef/file_sync_records.hpp"
#include "vt_common/vt_common_typedef/outgoing_message.hpp"
#include "vt_common/vt_common_typedef/row_info.hpp"
#include "vt_common/vt_constants/manager_patterns.hpp"
#include "vt_common/vt_constants/paths.hpp"

namespace vt_cluster_state {

using vt_cluster_metrics::TVTNodeMetrics;
using vt_cluster_metrics::TVTSyncKind;

class TVTClusterState {
 public:
  using Clock = std::chrono::system_clock;

  TVTClusterState(toolchains::LogFn log, vt_constants::TevraPaths paths);
  TVTClusterState(const TVTClusterState&) = delete;
  TVTClusterState& operator=(const TVTClusterState&) = delete;

  toolchains::LogFn Log;
  const vt_constants::TevraPaths Paths;
  // The node's clock: daily alert files, inventory lock states and row
  // transfers. Tests set it before Init.
  std::function<Clock::time_point()> Now = [] { return Clock::now(); };

  // ---- Start-up (init.cpp, legacy_config.cpp, user_group.cpp).
  // Steps of the node's start in their order; false after the first failure,
  // which is logged. Must run before any other operation of the state.
  [[nodiscard]] bool Init(toolchains::LogFn log, std::shared_ptr<TVTTermChan> chan_term,
                          std::shared_ptr<TVTMainBlockChan> chan_main_block);
  // The signal listener thread's body: one signal from ChanTerm ends the node.
  void InitChanListener(std::stop_token stop);
  // Starts the state's threads for this node's role and returns at once.
  void LaunchStateCoreThreads();
  // Fails when a line of tevra.conf matches `pattern` (or it is unreadable).
  [[nodiscard]] toolchains::Status LegacyConfigCheck(const RE2& pattern) const;
  [[nodiscard]] toolchains::Result<TVTUserGroupIds> UserGroupIdsGet(std::string_view owner,
                                                                    std::string_view group) const;
  [[nodiscard]] bool IsMaster() const { return Config.ClusterSection().NodeType == "master"; }
  [[nodiscard]] bool IsWorker() const { return Config.ClusterSection().NodeType == "worker"; }

  std::shared_ptr<TVTTermChan> ChanTerm;
  std::shared_ptr<TVTMainBlockChan> ChanMainBlock = std::make_shared<TVTMainBlockChan>();
  vt_tevra::TVTevraConfig Config;
  toolchains::crypt::THasher Hasher;

  // ---- Debug level "0".."4" (debug override at start; operator requests).
  toolchains::Mutex DebugMux;
  std::string DebugMode GUARDED_BY(DebugMux) = "0";
  [[nodiscard]] std::string DebugLevel() LOCKS_EXCLUDED(DebugMux);
  void SetDebugLevel(std::string level) LOCKS_EXCLUDED(DebugMux);
  // The one way to write a debug-gated line (debug_log.cpp): under DebugMux,
  // writes `line` when DebugMode is exactly one character and that
  // character is one of `levels` (for example "14"). Any other level, such
  // as "10" or "", writes nothing.
  void DebugLog(std::string_view levels, std::string_view line) LOCKS_EXCLUDED(DebugMux);

  // ---- Integrity-listed files (integrity_data.cpp: the list;
  // integrity_hasher.cpp: the hasher and the settings files checks;
  // integrity_send.cpp: the master's fragments; integrity_receive.cpp: the
  // worker's reports, transfers and UpdateFile).
  toolchains::Mutex IntegrityMux;
  TVTIntegrityList IntegrityUnmarshalledList GUARDED_BY(IntegrityMux);
  std::string IntegrityListMD5 GUARDED_BY(IntegrityMux);
  // Master: digest of each listed file at the last pass, rebuilt every pass
  // for the listed paths, and the bytes that digest was taken of (the only
  // bytes ever sent, so a file caught mid-edit is never copied).
  std::map<std::string, std::string> IntegrityHashMap GUARDED_BY(IntegrityMux);
  std::map<std::string, std::string> IntegrityFileBytes GUARDED_BY(IntegrityMux);
  // Worker: transfers under way by path, when each is checked next and how
  // many rounds of fragment requests it has had.
  std::map<std::string, Clock::time_point> FileCRCTimer GUARDED_BY(IntegrityMux);
  std::map<std::string, int> FileCRCRounds GUARDED_BY(IntegrityMux);
  vt_common::TVTFragmentTransfers FileFragments GUARDED_BY(IntegrityMux){
      vt_common::kIntegrityFragments, kMaxIntegrityTransfers};
  // Consecutive passes at which each settings file check failed.
  int ClusterDataCheckFailures GUARDED_BY(IntegrityMux) = 0;
  int IntegrityListCheckFailures GUARDED_BY(IntegrityMux) = 0;
  [[nodiscard]] toolchains::Status InitIntegrityData() EXCLUSIVE_LOCKS_REQUIRED(IntegrityMux);
  // The listed paths (prefix + name), in list order.
  [[nodiscard]] std::vector<std::string> IntegrityListedPaths() const
      EXCLUSIVE_LOCKS_REQUIRED(IntegrityMux);
  // Refuses bytes of cluster.json or integrity_list.json that do not parse
  // or lack required members; any other path passes.
  [[nodiscard]] toolchains::Status SettingsFileCheck(const std::string& path,
                                                     std::string_view bytes) const;
  void LaunchIntegrityHasher(std::stop_token stop) LOCKS_EXCLUDED(IntegrityMux);
  // One pass of the hasher; false when the node must shut down.
  [[nodiscard]] bool IntegrityHasherPass() LOCKS_EXCLUDED(IntegrityMux);
  [[nodiscard]] bool ClusterDataHash() EXCLUSIVE_LOCKS_REQUIRED(IntegrityMux);
  [[nodiscard]] bool IntegrityFileHash() EXCLUSIVE_LOCKS_REQUIRED(IntegrityMux);
  // Master: the "update_file_fragment" frames of `path` (all of them, or
  // the one numbered `only`), built from the stored bytes.
  [[nodiscard]] toolchains::Result<std::vector<std::string>> IntegrityFileFrames(
      const std::string& path, std::optional<std::string_view> only)
      EXCLUSIVE_LOCKS_REQUIRED(IntegrityMux);
  // Worker: the "sync_integrity_file" frames of one report pass.
  [[nodiscard]] std::vector<std::string> IntegrityReportFrames() LOCKS_EXCLUDED(IntegrityMux);
  // Worker: takes one fragment; returns the frames of fragment requests to
  // queue once the lock is released.
  [[nodiscard]] std::vector<std::string> ProcessFileFragment(
      const vt_common_typedef::TVTFileFragment& fragment) LOCKS_EXCLUDED(IntegrityMux);
  // Worker: the transfers whose time has come: written when complete, else
  // asked again, or dropped after Timings.CRCResetRounds rounds. Returns the
  // request frames to queue.
  [[nodiscard]] std::vector<std::string> CRCFileTimeResetCheck() LOCKS_EXCLUDED(IntegrityMux);
  void UpdateFile(std::string_view content, const std::string& path, const std::string& perms,
                  const std::string& owner, const std::string& group)
      EXCLUSIVE_LOCKS_REQUIRED(IntegrityMux);

  // ---- Cluster data cluster.json and ownership table owner_data.json
  // (cluster_data.cpp, file_owner_data.cpp).
  toolchains::Mutex ClusterDataMux;
  nlohmann::json ClusterData GUARDED_BY(ClusterDataMux) = nlohmann::json::object();
  std::string ClusterDataMD5 GUARDED_BY(ClusterDataMux);
  vt_common_typedef::TVTFileOwnerData FileOwnerData;  // read-only after Init
  // Loads cluster.json (a reload keeps top-level members the file lacks).
  [[nodiscard]] toolchains::Status InitClusterData() EXCLUSIVE_LOCKS_REQUIRED(ClusterDataMux);
  [[nodiscard]] toolchains::Status InitFileOwnerData();
  // A period from the cluster data; see cluster_data.cpp for the rules.
  [[nodiscard]] toolchains::Result<std::chrono::seconds> ClusterDataInterval(
      const TVTClusterInterval& interval) LOCKS_EXCLUDED(ClusterDataMux);
  [[nodiscard]] std::chrono::seconds sharedConfigsSyncInterval() LOCKS_EXCLUDED(ClusterDataMux);
  // `period`, or Timings.PeriodFloor when shorter (logged once per member).
  [[nodiscard]] std::chrono::seconds FloorPeriod(std::chrono::seconds period,
                                                 const std::vector<std::string_view>& path)
      EXCLUSIVE_LOCKS_REQUIRED(ClusterDataMux);
  std::set<std::string> ClusterDataFloorLogged GUARDED_BY(ClusterDataMux);

  // ---- Agent keys (client_keys_data.cpp; registration daemon client in
  // client_keys_auth.cpp).
  toolchains::Mutex ClientKeysMux;
  std::map<std::string, std::string> ClientKeysMap GUARDED_BY(ClientKeysMux);
  std::string ClientKeysMD5 GUARDED_BY(ClientKeysMux);
  [[nodiscard]] toolchains::Status InitClientKeysData() EXCLUSIVE_LOCKS_REQUIRED(ClientKeysMux);
  [[nodiscard]] toolchains::Result<TVTClientKeysMD5Update> UpdateClientKeysMD5()
      EXCLUSIVE_LOCKS_REQUIRED(ClientKeysMux);

  // Registration daemon client (client_keys_auth.cpp): asks the daemon on
  // Paths.AuthSocket() to add or remove entries, one connection per entry.
  // `operation` is "add" or "remove". No error text shows an agent key.
  [[nodiscard]] toolchains::Status UpdateClientKeys(std::string_view entry,
                                                    std::string_view operation)
      EXCLUSIVE_LOCKS_REQUIRED(ClientKeysMux);
  [[nodiscard]] TVTClientKeysBulkResult UpdateClientKeysBulk(
      const std::vector<std::string>& entries, std::string_view operation)
      EXCLUSIVE_LOCKS_REQUIRED(ClientKeysMux);
  TVTAuthdTimeouts AuthdTimeouts GUARDED_BY(ClientKeysMux);

  // ---- Agent keys sync and reconciliation (agent_keys_watch.cpp,
  // agent_keys_apply.cpp, client_keys_reconcile.cpp, active_agents.cpp).
  // Changes waiting to be sent: master to the workers, worker to the master.
  // Producers wait for room; the queues outlive the links.
  toolchains::BoundedQueue<vt_common_typedef::TVTClientKeysDataWrap> ClientKeyBroadcastQueueChan{
      kQueueCapacity};
  toolchains::BoundedQueue<vt_common_typedef::TVTClientKeysDataWrap> ClientKeyWorkerSendQueueChan{
      kQueueCapacity};
  // Removals the last change detection held back because they were more
  // than half of the entries; the next cycle confirms them.
  std::set<std::string> ClientKeysRemovalsHeld GUARDED_BY(ClientKeysMux);
  // Master: the removed registrations (client_keys_tombstones.hpp), kept in
  // the data directory across restarts. Offers that match one are refused;
  // each reconciliation sends the worker their removals.
  TVTKeyTombstones ClientKeysTombstones GUARDED_BY(ClientKeysMux);
  bool ClientKeysTombstonesDirty GUARDED_BY(ClientKeysMux) = false;
  [[nodiscard]] std::string ClientKeysTombstonesPath() const;
  // Master: loads the records at start; IDs the key file holds are dropped.
  void InitClientKeysTombstones() EXCLUSIVE_LOCKS_REQUIRED(ClientKeysMux);
  // Master: records the removal of `line` / drops the record of `id` (the
  // ID is registered again); a worker does nothing. Written to disk by
  // SaveClientKeysTombstones at the end of the operation.
  void ClientKeysRemoved(std::string_view line) EXCLUSIVE_LOCKS_REQUIRED(ClientKeysMux);
  void ClientKeysRegistered(const std::string& id) EXCLUSIVE_LOCKS_REQUIRED(ClientKeysMux);
  void SaveClientKeysTombstones() EXCLUSIVE_LOCKS_REQUIRED(ClientKeysMux);
  // The watcher thread: one cycle per agent_registration_check_sec.
  void AgentRegistrationWatcherThread(std::stop_token stop) LOCKS_EXCLUDED(ClientKeysMux);
  // One cycle of the watcher: digest refresh and, on a change, detection.
  void AgentRegistrationWatchCycle(const std::stop_token& stop) LOCKS_EXCLUDED(ClientKeysMux);
  // Compares the file's bytes with ClientKeysMap, queues the additions then
  // the removals (worker: ClientKeyWorkerSendQueueChan, master:
  // ClientKeyBroadcastQueueChan) and updates the map. `recreated`: the
  // digest refresh has just created the missing file.
  [[nodiscard]] toolchains::Status ProcessClientKeysChange(std::string_view bytes, bool recreated,
                                                           const std::stop_token& stop)
      EXCLUSIVE_LOCKS_REQUIRED(ClientKeysMux);
  // Asks the registration daemon for `operation` on `entry`, then makes
  // ClientKeysMap's entry for its ID the line the key file now holds
  // (erased when none). Returns that line; an outcome other than asked
  // (an add the file does not hold as sent, a removal it still holds) is
  // logged by ID, name and address.
  [[nodiscard]] toolchains::Result<TVTClientKeysApplied> ApplyClientKeysChange(
      std::string_view entry, std::string_view operation) EXCLUSIVE_LOCKS_REQUIRED(ClientKeysMux);
  // The key file's lines by ID (unparsable lines skipped; a later line of
  // an ID replaces an earlier one); `unparsable` receives the skipped ones.
  [[nodiscard]] toolchains::Result<std::map<std::string, std::string>> ClientKeysFileLines(
      std::vector<std::string>* unparsable = nullptr) const;
  // Master, reconciliation: adds the offered lines the master lacks
  // (refusing removed registrations), puts the added lines in the map
  // and queues them for every worker but `conn`.
  [[nodiscard]] toolchains::Status ProcessClientKeyCheck(
      const std::map<std::string, std::string>& offered,
      const std::shared_ptr<toolchains::net::Conn>& conn) EXCLUSIVE_LOCKS_REQUIRED(ClientKeysMux);
  // Master, reconciliation: the "client_keys_startup_response" frame of
  // every line of ClientKeysMap; the caller writes it after releasing the lock.
  [[nodiscard]] toolchains::Result<std::string> MasterClientKeysFrame()
      EXCLUSIVE_LOCKS_REQUIRED(ClientKeysMux);
  // Master, reconciliation: one "agent_remove" frame per removed
  // registration whose ID the master does not hold, oldest first.
  [[nodiscard]] std::vector<std::string> MasterClientKeysRemovalFrames()
      EXCLUSIVE_LOCKS_REQUIRED(ClientKeysMux);
  // Worker: the IDs of the agents agent_control -l lists as active.
  [[nodiscard]] toolchains::Result<std::set<std::string>> ActiveAgentTableGet();
  // Queues `item` on `queue`, waiting for room until `stop`; false on a stop.
  [[nodiscard]] bool QueueClientKeysChange(
      toolchains::BoundedQueue<vt_common_typedef::TVTClientKeysDataWrap>& queue,
      vt_common_typedef::TVTClientKeysDataWrap item, const std::stop_token& stop);

  // ---- Transport: the listener's registries and its outgoing queue ----
  // WorkerClientMux may be taken while ClientKeysMux is held, never the
  // other way round; the writer and the accept threads hold it only for one
  // lookup or change of the map.
  // Peers of the cluster port by IPv4 address (no port): the connection last
  // accepted from that address. A newer connection replaces an older one
  // without closing it; the listener's writer removes a connection whose
  // write failed (only while the entry still holds that same connection).
  toolchains::Mutex WorkerClientMux;
  std::map<std::string, std::shared_ptr<toolchains::net::Conn>> WorkerClients
      GUARDED_BY(WorkerClientMux);
  // Master: what each registered worker has sent, for the operator's status
  // request (worker_status.hpp; its own leaf mutex).
  TVTWorkerStatusBook WorkerStatus;
  // The operator connection being served on the CLI port, or null.
  toolchains::Mutex CLIClientMux;
  std::shared_ptr<toolchains::net::Conn> CLIClient GUARDED_BY(CLIClientMux);
  // Sends `frames` in order to every registered peer of `set`, directly on
  // each connection and without holding WorkerClientMux while writing; one
  // deadline (Timings.BroadcastRound) for the whole round; a peer whose
  // write fails gets none of the remaining frames and is unregistered and
  // closed. Returns once every peer is done (worker_broadcast.cpp).
  [[nodiscard]] std::vector<TVTWorkerSendResult> SendToWorkers(std::span<const std::string> frames,
                                                               TVTWorkerSet set)
      LOCKS_EXCLUDED(WorkerClientMux);
  // The same, leaving out the peer `except` (when set), with `limit` as the
  // round's deadline.
  [[nodiscard]] std::vector<TVTWorkerSendResult> SendToWorkers(
      std::span<const std::string> frames, TVTWorkerSet set,
      const std::shared_ptr<toolchains::net::Conn>& except, std::chrono::milliseconds limit)
      LOCKS_EXCLUDED(WorkerClientMux);
  // Removes `conn` from WorkerClients while its entry still holds that same
  // connection, then closes it.
  void ForgetWorkerClient(const std::shared_ptr<toolchains::net::Conn>& conn)
      LOCKS_EXCLUDED(WorkerClientMux);
  // Frames queued by the listener side; on the master one writer thread
  // sends them. Senders wait at most 10 seconds for room.
  toolchains::BoundedQueue<vt_common_typedef::TVTServerOutgoingMessageTuple> WriteChan{4096};

  // ---- Agent groups (agent_groups.cpp: the table read and the master's
  // senders; agent_group_watcher.cpp; agent_group_apply.cpp: the worker).
  // The master's global database is the reference; workers take its groups.
  // Frames are built without any lock and written with a deadline
  // (Timings.BroadcastRound), so a worker that stops reading holds up no
  // one else.
  // Runs SELECT "id", "group" FROM agent; through DBGlobalQuery and reads
  // either reply form (vt_common::ParseAgentGroupTable).
  [[nodiscard]] toolchains::Result<TVTAgentGroupMap> AgentGroupTableRead()
      LOCKS_EXCLUDED(DBReadWriteMux);
  // Master, reconciliation: sends `conn` every group that differs from the
  // master's table, and the empty name for agents the master lacks. A
  // failed or suspect read (empty while the worker offers groups) fails;
  // a failed send is logged.
  [[nodiscard]] toolchains::Status ProcessAgentGroupsCheck(
      const TVTAgentGroupMap& worker_groups, const std::shared_ptr<toolchains::net::Conn>& conn)
      LOCKS_EXCLUDED(DBReadWriteMux, WorkerClientMux);
  // Master: one "agent_group_updates" frame for `ids` (names from `groups`,
  // the empty name when it lacks one; "000" left out) written on `conn`.
  [[nodiscard]] toolchains::Status SendAgentGroupUpdates(
      const std::vector<std::string>& ids, const TVTAgentGroupMap& groups,
      const std::shared_ptr<toolchains::net::Conn>& conn) LOCKS_EXCLUDED(WorkerClientMux);
  // Master: the same frame to every registered worker in one round of
  // SendToWorkers; each outcome is logged.
  void BroadcastAgentGroupChanges(const std::vector<std::string>& changed,
                                  const TVTAgentGroupMap& current) LOCKS_EXCLUDED(WorkerClientMux);
  void AgentGroupWatcherThread(std::stop_token stop);
  // One cycle of the watcher: read, compare with watch.Previous, broadcast.
  void AgentGroupWatchCycle(TVTAgentGroupWatch& watch)
      LOCKS_EXCLUDED(DBReadWriteMux, WorkerClientMux, ClusterDataMux);
  // Worker: writes each group file and database row of `updates`; see
  // agent_group_apply.cpp.
  void ApplyAgentGroupUpdates(const TVTAgentGroupMap& updates) LOCKS_EXCLUDED(DBReadWriteMux);
  // Owner given to a group file the worker creates (group tevra; tests
  // change it).
  std::string AgentGroupFileGroup = "tevra";

  // ---- Daily alert files, master (alert_files.cpp).
  toolchains::Mutex AlertTimeDateMux;
  std::string TevraAlertsPath GUARDED_BY(AlertTimeDateMux);
  Clock::time_point TimeTillMidnight GUARDED_BY(AlertTimeDateMux);
  toolchains::file_tools::UniqueFd CurrentAlertfile GUARDED_BY(AlertTimeDateMux);
  // Who a new day's file is given to ("tevra" both; tests change them), and
  // whether the current file still waits for that owner change: a change
  // that failed is retried by the rollover thread every few seconds (its
  // first failure per file is logged).
  std::string AlertFileUser GUARDED_BY(AlertTimeDateMux) = "tevra";
  std::string AlertFileGroup GUARDED_BY(AlertTimeDateMux) = "tevra";
  bool AlertFileOwnerPending GUARDED_BY(AlertTimeDateMux) = false;
  bool AlertFileOwnerFailureLogged GUARDED_BY(AlertTimeDateMux) = false;
  Clock::time_point AlertFileOwnerRetryAt GUARDED_BY(AlertTimeDateMux);
  [[nodiscard]] toolchains::Status InitAlertFileTimes() LOCKS_EXCLUDED(AlertTimeDateMux);
  [[nodiscard]] toolchains::Status AlertFileOpen() EXCLUSIVE_LOCKS_REQUIRED(AlertTimeDateMux);
  void AlertFileOwnerRetry() EXCLUSIVE_LOCKS_REQUIRED(AlertTimeDateMux);
  void AlertRolloverThread(std::stop_token stop) LOCKS_EXCLUDED(AlertTimeDateMux);
  // Alert forwarding, worker: encrypted items from the relay, and the items
  // the forwarding thread holds (that thread alone touches AlertQueue).
  toolchains::BoundedQueue<std::string> AlertQueueChan{kQueueCapacity};
  std::vector<std::string> AlertQueue;

  // ---- Inventory and global record replication (database daemon client,
  // row writer, check cycle).
  toolchains::Mutex AgentSyncMux;
  toolchains::Mutex DBVelmorAgentTimeStampUpdateMux;
  toolchains::Mutex DBAgentSyncMux;
  // Master: lock state and stored time stamp per agent and component
  // (inventory_tables.hpp, table_lock.hpp). Written by the check cycle when
  // it queues checks and by the row writer when it finishes a transfer.
  TVTTableLockMap DBTableLockMap GUARDED_BY(DBVelmorAgentTimeStampUpdateMux);
  TVTTableTimeStampMap DBTableTimeStampMap GUARDED_BY(DBVelmorAgentTimeStampUpdateMux);
  // Every node: the transfers gathering in the row writer, by agent, table
  // and sender, with the arrival time of each one's last row.
  TVTRowQueueLockMap DBMasterRowQueueThreadLockMap GUARDED_BY(DBVelmorAgentTimeStampUpdateMux);
  // True while rows of `table` for `agent_id` gather from any sender.
  [[nodiscard]] bool DBRowsGathering(const std::string& agent_id, std::string_view table) const
      EXCLUSIVE_LOCKS_REQUIRED(DBVelmorAgentTimeStampUpdateMux);
  // The periods DecideTableCheck runs with (from Timings).
  [[nodiscard]] TVTTableCheckPeriods TableCheckPeriods() const;
  // Worker: each agent's sync_info rows by component, its vuln_metadata
  // row, and its assessment scan summaries by policy, as the inventory
  // scanner last read them. On the master DBAgentCurrentSyncSCAScanInfo
  // holds the scan map of each agent's last stored sca_check transfer.
  // The row writer changes the scan map only while holding DBAgentSyncMux
  // and then DBVelmorAgentTimeStampUpdateMux.
  TVTAgentSyncInfoMap DBAgentCurrentSyncInfo GUARDED_BY(DBAgentSyncMux);
  std::map<std::string, vt_common_typedef::TVTVulnMetadata> DBAgentCurrentVulnMetadata
      GUARDED_BY(DBAgentSyncMux);
  TVTAgentSCAScanMap DBAgentCurrentSyncSCAScanInfo GUARDED_BY(DBAgentSyncMux);

  // ---- Inventory checks, master (inventory_check_cycle.cpp). Lock states
  // are decided and set under the locks without any wait; the frames are
  // written after release by SendToWorkers.
  // When the last assessment check of each agent was queued.
  std::map<std::string, Clock::time_point> DBSCACheckSentTime
      GUARDED_BY(DBVelmorAgentTimeStampUpdateMux);
  // Thread body: one cycle at once, then every Timings.TableCheckCycle, and
  // one more whenever InventoryCycleWake is asked (a worker joined).
  void AgentSyncQueryWorkers(std::stop_token stop);
  TVTCycleWake InventoryCycleWake;
  void AgentSyncQueryCycle()
      LOCKS_EXCLUDED(ClientKeysMux, WorkerClientMux, DBVelmorAgentTimeStampUpdateMux);
  void SendSyncInfoChecks(const std::vector<std::string>& agent_ids)
      LOCKS_EXCLUDED(WorkerClientMux, DBVelmorAgentTimeStampUpdateMux);
  void SendSCASyncInfoChecks(const std::vector<std::string>& agent_ids)
      LOCKS_EXCLUDED(WorkerClientMux, DBAgentSyncMux, DBVelmorAgentTimeStampUpdateMux);
  // Seals one frame per check and sends them all in one round; failures
  // are logged with `prefix`.
  template <typename Check>
  void SendInventoryFrames(const std::vector<Check>& checks, std::string_view prefix)
      LOCKS_EXCLUDED(WorkerClientMux);

  // ---- Inventory checks, worker (inventory_scanner.cpp, table_answer.cpp,
  // row_info_pump.cpp).
  // The scanner: after Timings.WorkerDatabaseThreadsStart, one pass every
  // Timings.InventoryScanPeriod.
  void DBVelmorSyncAgentInfoUpdateThread(std::stop_token stop);
  // One pass: agent IDs copied under ClientKeysMux, each agent's sync_info,
  // vuln_metadata and sca_scan_info read without any state lock, the
  // results put into the three maps under DBAgentSyncMux then
  // DBVelmorAgentTimeStampUpdateMux. An agent whose read fails keeps its
  // old entries; the pass goes on. The first pass answers the early checks.
  void DBVelmorSyncAgentInfoPass()
      LOCKS_EXCLUDED(ClientKeysMux, DBAgentSyncMux, DBVelmorAgentTimeStampUpdateMux);
  // A check from the master: compared on a copy of the worker's time stamp,
  // answered on TableAnswers. Before the scanner's first pass the check is
  // kept (one per agent and component, at most Timings.EarlyCheckCap).
  void CheckReceivedTimestamp(const std::string& agent_id, const std::string& component,
                              const std::string& master_time_stamp)
      LOCKS_EXCLUDED(DBAgentSyncMux, EarlyChecksMux);
  // The same for an agent's assessment scans.
  void CheckReceivedSCATimestamps(const std::string& agent_id,
                                  const std::map<std::string, std::string>& master_map)
      LOCKS_EXCLUDED(DBAgentSyncMux, EarlyChecksMux);
  // Table answers (run on TableAnswers). `worker_time_stamp` is the one the
  // check was compared with; it goes with the rows.
  void RunTableSync(const std::string& agent_id, const std::string& component,
                    const std::string& worker_time_stamp, bool same_time_stamp)
      LOCKS_EXCLUDED(DBReadWriteMux);
  void RunSCASyncs(const std::string& agent_id,
                   const std::map<std::string, vt_common_typedef::TVTSCAScanInfo>& scans)
      LOCKS_EXCLUDED(DBReadWriteMux);
  // The rows of `table` of `agent_id` per the daemon's count.
  [[nodiscard]] toolchains::Result<int64_t> DBTableRowCount(const std::string& agent_id,
                                                            const std::string& table)
      LOCKS_EXCLUDED(DBReadWriteMux);
  // Reserves room for `rows` rows in DBAnswerRowsHeld; false when that
  // would pass Timings.TableAnswerRowCap.
  [[nodiscard]] bool ReserveAnswerRows(size_t rows);
  // Answers read and waiting for the row sending thread, and the rows they
  // hold (released by DBRowInfoPumpSend).
  toolchains::BoundedQueue<vt_common_typedef::TVTRowInfoWrapper> DBClientQueuePumpChan{
      kQueueCapacity};
  std::atomic<size_t> DBAnswerRowsHeld{0};
  // Puts the "agent_row_info" frames of one answer on WorkerClientChan,
  // waiting for room until `stop`: one per row, or one acknowledgment.
  // Returns the frames queued.
  size_t DBRowInfoPumpSend(const vt_common_typedef::TVTRowInfoWrapper& wrapper,
                           const std::stop_token& stop);
  // Checks kept before the scanner's first pass, by (agent, component);
  // the component of an assessment check is empty.
  struct TVTEarlyCheck {
    std::string TimeStamp;
    std::map<std::string, std::string> SCAMap;
  };
  // True (and the check kept) while the first pass has not ended.
  [[nodiscard]] bool KeepEarlyCheck(const std::string& agent_id, const std::string& component,
                                    TVTEarlyCheck check) LOCKS_EXCLUDED(EarlyChecksMux);
  void AnswerEarlyChecks() LOCKS_EXCLUDED(EarlyChecksMux);
  // Hands an answer of `agent_id` for `what` to TableAnswers (logged when
  // one is under way or too many wait).
  void SubmitAnswer(const std::string& agent_id, std::string_view what,
                    TVTTableAnswerPool::Task task);
  [[nodiscard]] bool ReadAnswerTable(const std::string& agent_id, const std::string& table,
                                     vt_common_typedef::TVTRowInfoWrapper& wrapper)
      LOCKS_EXCLUDED(DBReadWriteMux);
  // Puts an answer on DBClientQueuePumpChan without waiting; with the
  // queue full the answer is dropped (logged).
  void QueueAnswer(vt_common_typedef::TVTRowInfoWrapper wrapper);
  toolchains::Mutex EarlyChecksMux;  // a leaf
  bool DBAgentInfoScanned GUARDED_BY(EarlyChecksMux) = false;
  std::map<std::pair<std::string, std::string>, TVTEarlyCheck> EarlyChecks
      GUARDED_BY(EarlyChecksMux);
  // ---- Global agent records (agent_records_worker.cpp, agent_records_master.cpp).
  // Worker: records read from the database, the newest one per agent ID,
  // waiting for the link's sending thread.
  TVTLatestRecordQueue ClientGlobalAgentQueueChan{kQueueCapacity};
  // Worker: every Timings.GlobalRecordPeriod, one pass over the key map.
  void DBGlobalSyncAgentInfoThread(std::stop_token stop);
  // One pass: for each well-formed agent ID but 000, one database exchange
  // under DBReadWriteMux (released between agents), the record queued
  // without any lock. An agent whose read failed is skipped.
  void DBGlobalSyncAgentInfoPass(const std::stop_token& stop)
      LOCKS_EXCLUDED(ClientKeysMux, DBReadWriteMux);
  // The reply to "global get-agent-info <id>" (DBLimits.global); the error
  // is already logged.
  [[nodiscard]] toolchains::Result<std::string> DBGlobalAgentInfoRead(const std::string& id)
      LOCKS_EXCLUDED(DBReadWriteMux);
  // Queues the record object of `reply` for `id` (logged when there is none).
  void DBGlobalAgentUpdateHandle(const std::string& id, std::string_view reply,
                                 const std::stop_token& stop);
  // Master: records received from workers, and the last one written per ID.
  toolchains::BoundedQueue<vt_common_typedef::TVTGlobalAgentSyncInfoTransport>
      GlobalAgentSyncInfoQueueChan{kQueueCapacity};
  std::map<int64_t, vt_common_typedef::TVTAgentInfo> AgentSyncInfoMap GUARDED_BY(AgentSyncMux);
  // Master: takes GlobalAgentSyncInfoQueueChan and runs the step below; the
  // row writer may take the step over later.
  void GlobalAgentRecordWriteThread(std::stop_token stop);
  // Master: writes `received` unless it is for ID 0 or an agent the key map
  // lacks, equals the record last written, or carries an older keep-alive
  // than that record (a worker's stale copy of an agent served elsewhere).
  void GlobalAgentSyncInfoCompareWrite(
      const vt_common_typedef::TVTGlobalAgentSyncInfoTransport& received)
      LOCKS_EXCLUDED(AgentSyncMux, ClientKeysMux, DBReadWriteMux);
  // Master: "global update-agent-data <json>" and its reply.
  [[nodiscard]] toolchains::Status GlobalAgentSyncInfoWrite(
      const vt_common_typedef::TVTAgentInfo& info) LOCKS_EXCLUDED(DBReadWriteMux);

  // ---- Database daemon client: database.cpp (connection, exchanges, global
  // operations), table_reader.cpp, insert_generation.cpp, table_writer.cpp.
  // One exchange at a time on the connection. DBConn is null after a failed
  // or over-long exchange (so a late reply is never taken for the next
  // command's); the next exchange dials again.
  toolchains::Mutex DBReadWriteMux;
  std::unique_ptr<toolchains::net::UnixConn> DBConn GUARDED_BY(DBReadWriteMux);
  std::vector<char> DBReadBuffer GUARDED_BY(DBReadWriteMux);
  TVTDBLimits DBLimits;  // set before the threads start; tests shorten it
  // Global operations given up by their callers whose tasks have not ended.
  std::atomic<int> DBAbandonedGlobalCalls{0};
  TVTClusterTimings Timings;  // likewise

  [[nodiscard]] toolchains::Result<std::unique_ptr<toolchains::net::UnixConn>> InitDatabaseSocket();
  // Closes the connection and dials the daemon again.
  [[nodiscard]] toolchains::Status DBReconnect() EXCLUSIVE_LOCKS_REQUIRED(DBReadWriteMux);
  // One request and its reply on DBConn (dialled first when there is none).
  [[nodiscard]] TVTDBExchangeResult DBExchange(std::string_view command,
                                               const TVTDBExchangeLimits& limits,
                                               const TVTDBPartialFn& on_partial = {})
      EXCLUSIVE_LOCKS_REQUIRED(DBReadWriteMux);
  // The global operations wait at most DBLimits.global_wait; an exchange
  // that takes longer runs on, holding DBReadWriteMux, and its result is
  // dropped. While such an abandoned exchange runs, global operations fail
  // at once (logged); one given up before its exchange began is never sent.
  [[nodiscard]] toolchains::Result<std::string> DBGlobalQuery(const std::string& statement)
      LOCKS_EXCLUDED(DBReadWriteMux);
  [[nodiscard]] toolchains::Status DBGlobalUpdate(const std::string& statement)
      LOCKS_EXCLUDED(DBReadWriteMux);
  [[nodiscard]] toolchains::Result<std::string> dbGlobalQueryInternal(const std::string& statement)
      EXCLUSIVE_LOCKS_REQUIRED(DBReadWriteMux);
  [[nodiscard]] toolchains::Status dbGlobalUpdateInternal(const std::string& statement)
      EXCLUSIVE_LOCKS_REQUIRED(DBReadWriteMux);

  // Paged table reads (table_reader.cpp).
  [[nodiscard]] toolchains::Result<std::string> DBTableNumRowsReq(const std::string& agent_id,
                                                                  const std::string& table)
      EXCLUSIVE_LOCKS_REQUIRED(DBReadWriteMux);
  [[nodiscard]] toolchains::Status DBVelmorRunQuery(const std::string& agent_id,
                                                    const std::string& table,
                                                    vt_common_typedef::TVTRowInfoWrapper& wrapper)
      LOCKS_EXCLUDED(DBReadWriteMux);

  // Commands that write one transfer's rows (insert_generation.cpp); touches
  // no shared state.
  [[nodiscard]] toolchains::Status DBGenerateOperations(
      const std::vector<vt_common_typedef::TVTRowInfoTransport>& rows,
      vt_common_typedef::TVTDBOperation& operation) const;
  // Table clear and write of one transfer (table_writer.cpp).
  [[nodiscard]] toolchains::Status DBClearTable(const std::string& agent_id,
                                                const std::string& table)
      LOCKS_EXCLUDED(DBReadWriteMux);
  [[nodiscard]] toolchains::Status DBWriteData(
      const std::vector<vt_common_typedef::TVTRowInfoTransport>& rows)
      LOCKS_EXCLUDED(DBReadWriteMux);
  // The clear and the commands of `operation` under one hold of the lock.
  [[nodiscard]] TVTTableReplace DBReplaceTable(const std::string& agent_id,
                                               const std::string& table,
                                               const vt_common_typedef::TVTDBOperation& operation)
      LOCKS_EXCLUDED(DBReadWriteMux);
  [[nodiscard]] toolchains::Status dbClearTableLocked(const std::string& agent_id,
                                                      const std::string& table)
      EXCLUSIVE_LOCKS_REQUIRED(DBReadWriteMux);
  [[nodiscard]] toolchains::Status dbWriteOperationLocked(
      const std::string& agent_id, const vt_common_typedef::TVTDBOperation& operation)
      EXCLUSIVE_LOCKS_REQUIRED(DBReadWriteMux);

  // ---- Row writer (row_writer.cpp, row_sweep.cpp, row_forward.cpp).
  // Every node gathers the rows the handlers queue into transfers and, once
  // a transfer has been quiet for Timings.RowQuietPeriod, replaces the
  // agent's table with it (row_writer.hpp). The master passes stored
  // transfers on to every other worker.
  TVTRowWriterLimits RowLimits;  // set before the threads start; tests lower it
  TVTByteBoundedQueue<TVTDBQueueTransport> DBQueueChan{RowLimits.QueueItems, RowLimits.QueueBytes};
  TVTByteBoundedQueue<TVTDBBroadcastData> DBBroadcastChan{RowLimits.BroadcastItems,
                                                          RowLimits.BroadcastBytes};
  // Handlers: queues one row, waiting for room until `stop`; false on a stop.
  bool DBQueueRow(TVTDBQueueTransport item, const std::stop_token& stop);
  // The writer thread: takes rows as they come and sweeps at least every
  // Timings.RowSweepPoll, whatever waits.
  void DBMasterRowQueueWriteThread(std::stop_token stop);
  // One row into its transfer (refused past the bounds); on a worker, rows
  // of an agent active here are dropped. Writer thread only.
  void DBRowWriterTake(TVTDBQueueTransport item)
      LOCKS_EXCLUDED(DBVelmorAgentTimeStampUpdateMux, ActiveAgentCacheMux);
  // Finishes every transfer quiet for Timings.RowQuietPeriod at Now().
  // Writer thread only.
  void DBRowWriterSweep()
      LOCKS_EXCLUDED(DBAgentSyncMux, DBVelmorAgentTimeStampUpdateMux, DBReadWriteMux);
  TVTRowWriterState DBRowWriter;  // the writer thread's alone
  // Master: passes stored transfers on to every registered worker but the
  // sender, in rounds of RowLimits.ForwardChunkRows rows.
  void BroadcastAgentDatabaseUpdatesThread(std::stop_token stop);
  void LaunchAgentDatabaseUpdateThread(
      const std::vector<vt_common_typedef::TVTRowInfoTransport>& rows, const std::string& sender_ip)
      LOCKS_EXCLUDED(WorkerClientMux);
  // The agents active on this node, from a run of agent_control at most
  // Timings.ActiveAgentCacheLife old; callers at once share one run.
  [[nodiscard]] toolchains::Result<std::set<std::string>> ActiveAgentsCached()
      LOCKS_EXCLUDED(ActiveAgentCacheMux);
  toolchains::Mutex ActiveAgentCacheMux;  // a leaf, held across one run
  std::optional<std::set<std::string>> ActiveAgentCache GUARDED_BY(ActiveAgentCacheMux);
  std::chrono::steady_clock::time_point ActiveAgentCacheTime GUARDED_BY(ActiveAgentCacheMux);

 private:
  void dbSweepTransfer(const std::string& agent, const std::string& table,
                       const std::string& sender, std::chrono::system_clock::time_point now)
      LOCKS_EXCLUDED(DBAgentSyncMux, DBVelmorAgentTimeStampUpdateMux, DBReadWriteMux);
  // Generation, then clear and write; the end, or nullopt to try later.
  [[nodiscard]] std::optional<TVTTransferEnd> dbStoreTransfer(
      const std::string& agent, const std::string& table, TVTRowTransfer& transfer,
      std::chrono::system_clock::time_point now) LOCKS_EXCLUDED(DBReadWriteMux);
  void dbFinishTransfer(const std::string& agent, const std::string& table,
                        const std::string& sender, TVTTransferEnd end)
      LOCKS_EXCLUDED(DBAgentSyncMux, DBVelmorAgentTimeStampUpdateMux);
  void dbRefuseRows(TVTRowTransfer& transfer, const TVTDBQueueTransport& item,
                    std::string_view reason);
  [[nodiscard]] bool dbServedHere(const std::string& agent_id) LOCKS_EXCLUDED(ActiveAgentCacheMux);
  size_t RowsRefusedUnlogged = 0;  // new transfers refused since the last sweep

 public:
  // ---- Malware scans (malware_scan.cpp).
  // Master: seals "option:name:paths" once and sends it to every registered
  // worker whose address is not 127.0.0.1 in one round of SendToWorkers;
  // returns when the round is done (at most Timings.BroadcastRound).
  void MalwareScanBroadcast(std::string_view option, std::string_view paths, std::string_view name)
      LOCKS_EXCLUDED(WorkerClientMux);
  // Worker: starts malware-scan0 on every requested agent active here, at
  // most Timings.MalwareScanWorkers at once, each run killed after
  // Timings.MalwareScanRunLimit, and waits for all of them. Option "all"
  // (name unused), "group" or "agent".
  [[nodiscard]] TVTMalwareScanOutcome MalwareScan(std::string_view option, std::string_view name,
                                                  std::string_view paths);
  // Worker: queues a request for the scan thread (started on first use) and
  // returns at once; `report` receives the outcome on that thread. False,
  // and nothing queued, when kMalwareScanPendingRequests already wait.
  [[nodiscard]] bool MalwareScanSubmit(std::string option, std::string name, std::string paths,
                                       TVTMalwareScanReportFn report);
  void MalwareScanRequestThread(std::stop_token stop);
  toolchains::BoundedQueue<TVTMalwareScanRequest> MalwareScanRequestChan{
      kMalwareScanPendingRequests};
  std::once_flag MalwareScanThreadStarted;
  // Worker: the IDs of the active agents for `option` and `name`, in the
  // order agent_control lists them.
  [[nodiscard]] toolchains::Result<std::vector<std::string>> ListConnectedAgents(
      std::string_view option, std::string_view name);

  // ---- Shared agent configuration (shared_configs_hash.cpp: the tree
  // hash; shared_config_sync.cpp: the configuration thread and the
  // worker's side; shared_config_send.cpp: the master's answer;
  // shared_config_write.cpp). After Init the configuration thread is the
  // only user of the hash map, the transfers and the requests.
  TVTSharedConfigHashMap SharedAgentConfigsHashMap;
  // `skipped` receives the entries left out (not regular files, links, a
  // top-level directory named "root").
  [[nodiscard]] toolchains::Result<TVTSharedConfigHashMap> HashConfigDirectories(
      const std::string& top, std::vector<std::string>* skipped = nullptr) const;
  [[nodiscard]] toolchains::Status InitSharedAgentConfigsHashMap();
  toolchains::BoundedQueue<TVTSharedConfigHashMap> SharedAgentConfigBroadcastChan{1};
  toolchains::BoundedQueue<vt_common_typedef::TVTSharedConfigHash>
      SharedAgentConfigClientRequestChan{kQueueCapacity};
  toolchains::BoundedQueue<vt_common_typedef::TVTSharedConfigFileFragment>
      SharedAgentConfigFragmentChan{kQueueCapacity};
  vt_common::TVTFragmentTransfers SharedConfigFragments{vt_common::kSharedConfigFragments,
                                                        kMaxSharedConfigTransfers};
  // Worker: "dir/name" -> when it was last asked for.
  std::map<std::string, std::chrono::steady_clock::time_point> SharedConfigRequested;
  // Master: the pairs last announced; only these are served.
  toolchains::Mutex SharedConfigAnnouncedMux;  // a leaf
  TVTSharedConfigHashMap SharedConfigAnnounced GUARDED_BY(SharedConfigAnnouncedMux);
  void SharedConfigsIntegrityThread(std::stop_token stop);
  // One turn of that thread: one queued item, or the periodic tree hash.
  void SharedConfigsTurn(TVTSharedConfigTurn& turn, const std::stop_token& stop);
  void HandleSharedConfigAnnouncement(const vt_common_typedef::TVTSharedConfigHash& hash);
  void HandleSharedConfigFragment(const vt_common_typedef::TVTSharedConfigFileFragment& fragment);
  void RequestSharedConfigFile(const std::string& dir_key, const std::string& file_name);
  // Master: the "shared_config_fragment" frames of an announced file.
  [[nodiscard]] toolchains::Result<std::vector<std::string>> SendSharedConfigFile(
      const std::string& dir_key, const std::string& file_name)
      LOCKS_EXCLUDED(SharedConfigAnnouncedMux);
  // Worker: replaces `file_name` of `dir_key` with `content`; see
  // shared_config_write.cpp.
  [[nodiscard]] toolchains::Status WriteSharedConfig(const std::string& file_name,
                                                     const std::string& dir_key,
                                                     const std::string& owner,
                                                     const std::string& group, uint32_t mode,
                                                     std::string_view content);

  // ---- Master key and exchange key pair (master_key.cpp). The master key
  // is set once by the key exchange on a worker while other threads read
  // it: always go through MasterKey()/SetMasterKey().
  toolchains::crypt::PKey EcdsaPrivKey;  // both set by Init, then read-only
  toolchains::crypt::PKey EcdsaPubKey;
  [[nodiscard]] std::string MasterKey() const LOCKS_EXCLUDED(AESMasterKeyMux);
  void SetMasterKey(std::string key) LOCKS_EXCLUDED(AESMasterKeyMux);

  // ---- Worker link: outgoing frames and the stop signals of the
  // per-connection threads (one value each when the link drops).
  toolchains::BoundedQueue<std::string> WorkerClientChan{kQueueCapacity};
  toolchains::BoundedQueue<bool> ClientIntegrityHashCheckerKillChan{1};
  toolchains::BoundedQueue<bool> ClientKeySendThreadKillChan{1};
  toolchains::BoundedQueue<bool> ClientAlertQueueThreadKillChan{1};
  toolchains::BoundedQueue<bool> ClientGlobalAgentThreadKillChan{1};

  // Depth of every queue above, for the diagnostics endpoint (queue_depths.cpp).
  [[nodiscard]] std::vector<TVTQueueDepth> QueueDepths() const;
  // Counters and gauges of the diagnostics endpoint (vt_cluster_metrics/node_metrics.hpp):
  // atomics, bumped where the work is done without any lock.
  TVTNodeMetrics Metrics;

  // Patterns compiled once; RE2 objects are safe to share between threads.
  const RE2 ReDBSize{".*count.*:([0-9]+).*"};
  const RE2 ReDBErr{"err Cannot execute SQL query"};
  const RE2 ReActiveAgent{vt_constants::kActiveAgentPattern};
  const RE2 ReDBOK{"ok"};
  const RE2 ReClientKeys{vt_constants::kClientKeysPattern};
  const RE2 ReAuthError{vt_constants::kAuthErrorPattern};
  const RE2 ReListedAgent{vt_constants::kListedAgentPattern};
  const RE2 ReGroupMember{vt_constants::kGroupMemberPattern};

 private:
  mutable toolchains::Mutex AESMasterKeyMux;
  std::string AESMasterKey GUARDED_BY(AESMasterKeyMux);

  // Steps of Init; each logs its failure.
  [[nodiscard]] bool InitConfig();
  [[nodiscard]] bool InitMasterKey();
  [[nodiscard]] bool InitFeatureData();

 public:
  // Abandoned global database exchanges: its destructor waits for them
  // while the fields they use still exist.
  TVTDetachedTasks DBAbandonedTasks;
  // Worker: the readers of table answers; destroyed before the fields the
  // answers use.
  TVTTableAnswerPool TableAnswers{Timings.TableAnswerWorkers, Timings.TableAnswerPending};
  // Declared last: destroyed first, stopping and joining every thread while
  // the fields above still exist.
  TVTThreadGroup Threads;
};

}  // namespace vt_cluster_state
