// TVTClusterClient: a worker's one outgoing link to its master.
//
// The connection handler dials the master's cluster port over TLS (a
// bounded number of attempts; when all fail the node ends through the
// state's ChanMainBlock), starts the master key exchange when the worker
// has no key file yet, and starts the per-connection threads: a receiver
// that reassembles the master's frames for OutClientRequestHandle, a
// writer that sends the frames queued on the state's WorkerClientChan, and
// the alert forwarder (CheckAlertQueueThread).
// Each established link has a LinkLife (link_thread.hpp). It ends when a
// write fails or when the receiver finds the connection ended or unusable
// (a read error, a framing or decoding fault); the writer then closes the
// connection, raises the four stop signals of the per-connection threads
// and dials again in its own thread, after a back-off when the link was
// short-lived (Opts.Redial*), so a master that refuses the worker right
// after the handshake is not re-dialled in a storm. Dials after short-lived
// links count against Opts.ConnectAttempts like failed ones.
// On a master the link is inert: Init only logs that it is skipped.
//
// Ownership: the link borrows the state, which must outlive it. Stop()
// (also run by the destructor) closes the current connection and joins
// every thread; the programs never stop it.
//
// Thread-safety: Init, LaunchClientCoreThreads and Stop from one thread;
// the handlers run in the receiver thread. Conn and the exchange maps are
// guarded by their own mutexes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "toolchains/base/log_fn.hpp"
#include "toolchains/base/result.hpp"
#include "toolchains/base/thread_annotations.hpp"
#include "toolchains/base/thread_group.hpp"
#include "toolchains/crypt/ecdsa_key.hpp"
#include "toolchains/net_tools/conn.hpp"
#include "toolchains/net_tools/tls_context.hpp"
#include "vt_cluster_daemon/vt_cluster_client/client_opts.hpp"
#include "vt_cluster_daemon/vt_cluster_client/link_thread.hpp"
#include "vt_cluster_daemon/vt_cluster_client/unconfirmed_alerts.hpp"
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/tevra_config.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_common/vt_common_typedef/interaction.hpp"
#include "vt_common/vt_common_typedef/malware_scan_response.hpp"

namespace vt_cluster_client {

using ConnPtr = std::shared_ptr<toolchains::net::Conn>;
using vt_common_typedef::ReceivedInteraction;

// The report on one scan request: "success" with the agent IDs when no
// error was met, else "errors" with the error texts, or "bypass" (no data)
// when none of the requested agents is active here. Entries joined by "\n".
[[nodiscard]] vt_common_typedef::TVTMalwareScanResponse ChooseMalwareScanReport(
    const vt_cluster_state::TVTMalwareScanOutcome& outcome);

class TVTClusterClient {
 public:
  // Reads the master's address and port from the cluster section. Errors
  // carry the texts of a missing setting or an unknown node type.
  [[nodiscard]] static toolchains::Result<std::unique_ptr<TVTClusterClient>> Init(
      toolchains::LogFn log, vt_cluster_state::TVTClusterState& state,
      const vt_tevra::TVTevraConfig& config, TVTClusterClientOpts opts = {});
  ~TVTClusterClient();
  TVTClusterClient(const TVTClusterClient&) = delete;
  TVTClusterClient& operator=(const TVTClusterClient&) = delete;

  // Starts the connection handler (workers only) and returns.
  void LaunchClientCoreThreads();
  void Stop();

  // Link threads (connection_handler.cpp, link_receiver.cpp, link_writer.cpp).
  void OutClientConnectionHandlerStart(std::stop_token stop, bool is_reconnect_attempt);
  // Starts the per-connection threads for `conn`, whose life is `life`.
  void OutClientThreadsInit(const ConnPtr& conn,
                            const std::shared_ptr<LinkLife>& life = std::make_shared<LinkLife>());
  // Both end `life` when they find the connection unusable.
  void OutClientReceiver(std::stop_token stop, const ConnPtr& conn, LinkLife& life);
  void OutClientWriter(std::stop_token stop, const ConnPtr& conn,
                       const std::shared_ptr<LinkLife>& life);

  // Alert forwarding (alert_forward.cpp). One forwarder per established
  // link (SpawnLinkThread); `stop` ends it when its link ends or the client
  // stops. Forwarders take turns on alert_forward_mu_, so AlertQueue has
  // one user at a time and the next link's forwarder goes on with the items
  // the previous one left, in their order.
  void CheckAlertQueueThread(std::stop_token stop) LOCKS_EXCLUDED(alert_forward_mu_);
  // Puts one "alert_data" frame per AlertQueue item, in order, into
  // WorkerClientChan, waiting for room, and removes the items it queued.
  // Stops early, keeping the rest, on a stop.
  void ProcessAlertQueue(const std::stop_token& stop) EXCLUSIVE_LOCKS_REQUIRED(alert_forward_mu_);

  // Agent keys (client_keys_link.cpp). One sender per established link
  // (SpawnLinkThread); `stop` ends it when its link ends. Senders take turns
  // on key_send_mu_, so changes leave in the order they were queued.
  void ClientKeySendThread(std::stop_token stop) LOCKS_EXCLUDED(key_send_mu_);
  // Queues one framed change for the master on WorkerClientChan, waiting
  // for room until `stop`.
  [[nodiscard]] toolchains::Status SendClientKeysAgentInfo(const std::string& data,
                                                           const std::string& opt,
                                                           const std::stop_token& stop);

  // Agent keys reconciliation (keys_reconcile.cpp): the offer, then the
  // request for the master's entries, Timings.ReconciliationDelay after
  // the link `life` came up (nothing when it ends first).
  void StartKeysReconciliation(const std::shared_ptr<LinkLife>& life);
  [[nodiscard]] toolchains::Status SendClientKeysStartupCheck(const std::stop_token& stop);
  void RequestMasterClientKeysStartup(const std::stop_token& stop);
  // Queues the key file's count and digest unless they equal `sent`, which
  // then takes them.
  void SendKeysDigest(const std::stop_token& stop,
                      std::optional<vt_cluster_state::TVTKeysDigest>& sent)
      LOCKS_EXCLUDED(VTState.ClientKeysMux);

  // Global record sender (agent_records_send.cpp), one per link: takes the
  // records the reader queued and puts one sealed
  // "global_agent_info_sync_to_master" frame each on WorkerClientChan. What
  // is not queued when its link ends is kept for the next link, unless a
  // newer record of that agent arrived meanwhile.
  void OutClientGlobalAgentSyncInfoSendThread(std::stop_token stop);

  // Integrity-listed files (file_sync_link.cpp): the report thread, one
  // per link (SpawnLinkThread); `stop` ends it when its link ends.
  void OutClientIntegrityHashChecker(std::stop_token stop);

  // Groups from the master (agent_group_updates.cpp).
  toolchains::Status ProcessAgentGroupUpdates(const vt_cluster_state::TVTAgentGroupMap& updates);

  // Inventory table sync (inventory_link.cpp): the row sending thread, one
  // per client, started by LaunchClientCoreThreads.
  void DBVelmorRowInfoQueuePump(std::stop_token stop);

  // The link's dispatcher (out_dispatch.cpp).
  void OutClientRequestHandle(const ReceivedInteraction& unmarsh_data);

  // Queues a scan report for the master, waiting at most 10 seconds for
  // room on WorkerClientChan; the report is dropped (and logged) after that
  // (master_requests.cpp).
  void OutClientMalwareScanResponseSend(const vt_common_typedef::TVTMalwareScanResponse& response);

  // Master key exchange, worker side (master_key_sync.cpp).
  [[nodiscard]] toolchains::Status SendKeySyncReqOne();
  [[nodiscard]] toolchains::Status SendKeySyncReqTwo(const ReceivedInteraction& message);
  [[nodiscard]] toolchains::Status ParseMasterKey(const ReceivedInteraction& message);
  [[nodiscard]] bool HasKeySyncStateForTest();

  [[nodiscard]] ConnPtr CurrentConn() LOCKS_EXCLUDED(conn_mu_);

  vt_cluster_state::TVTClusterState& VTState;
  std::string ServerAddr;
  std::string DestinationPort;
  const toolchains::LogFn Log;
  const TVTClusterClientOpts Opts;

 private:
  TVTClusterClient(toolchains::LogFn log, vt_cluster_state::TVTClusterState& state,
                   TVTClusterClientOpts opts);

  [[nodiscard]] toolchains::Result<ConnPtr> DialMaster(
      std::shared_ptr<toolchains::net::TlsClientContext>& ctx, int attempt);
  // Before a re-dial: waits out the back-off after a short-lived link, or
  // starts afresh after one that lasted. False on a stop.
  [[nodiscard]] bool RedialPause(const std::stop_token& stop) LOCKS_EXCLUDED(redial_mu_);
  void OnConnected(const ConnPtr& conn) LOCKS_EXCLUDED(redial_mu_);
  [[nodiscard]] bool HandleLinkMessage(std::string_view b64_data);
  void RaiseStopSignals();
  void QueueFrame(std::string frame);

  void RouteKeySyncResp(const ReceivedInteraction& message);
  void RouteMasterKey(const ReceivedInteraction& message);
  // The one place for flags whose handler this node does not have yet.
  void UnbuiltFeature(const ReceivedInteraction& message);

  // Held by the alert forwarder at work (the only user of AlertQueue).
  toolchains::Mutex alert_forward_mu_;
  // Alerts sent and not yet confirmed, numbered in a session of this
  // client's life; "alert_data_confirm" from the master drops them.
  TVTUnconfirmedAlerts unconfirmed_alerts_{NewAlertSession()};
  [[nodiscard]] static uint64_t NewAlertSession();
  void RouteAlertConfirm(const ReceivedInteraction& message);
  // Copies the unconfirmed count and the forgotten total into the metrics.
  void PublishUnconfirmed();

  // Dialling across links: attempts made since the last link that lasted,
  // the next back-off and when the current link came up.
  toolchains::Mutex redial_mu_;
  int dial_attempts_ GUARDED_BY(redial_mu_) = 0;
  std::chrono::milliseconds redial_backoff_ GUARDED_BY(redial_mu_){0};
  std::optional<std::chrono::steady_clock::time_point> link_up_since_ GUARDED_BY(redial_mu_);

  // "agent_add", "agent_remove" and "client_keys_startup_response" from
  // the master (client_keys_link.cpp, keys_reconcile.cpp).
  void RouteAgentAdd(const ReceivedInteraction& message);
  void RouteAgentRemove(const ReceivedInteraction& message);
  void RouteAgentChange(const ReceivedInteraction& message, bool add);
  // False when a removal from the master names no entry held here, or an
  // entry of its ID with another key (logged); true for an unparsable one.
  bool RemovalNamesHeldEntry(const std::string& entry)
      EXCLUSIVE_LOCKS_REQUIRED(VTState.ClientKeysMux);
  void RouteClientKeysStartupResponse(const ReceivedInteraction& message);
  // Takes one line of the master's list; true when the key file changed.
  bool TakeMasterClientKey(const std::string& line) EXCLUSIVE_LOCKS_REQUIRED(VTState.ClientKeysMux);
  // Held by the key sender at work; the change it has taken but not sent.
  toolchains::Mutex key_send_mu_;
  std::optional<vt_common_typedef::TVTClientKeysDataWrap> KeySendHeld GUARDED_BY(key_send_mu_);

  // "malware_scan" and "debug" from the master (master_requests.cpp).
  void RouteMalwareScan(const ReceivedInteraction& message);
  void RouteDebug(const ReceivedInteraction& message);
  void RouteAgentGroupUpdates(const ReceivedInteraction& message);
  // "agent_row_transfer": a row the master passes on, to the row writer.
  void RouteAgentRowTransfer(const ReceivedInteraction& message);

  // Inventory checks from the master (inventory_link.cpp).
  void RouteTableCheck(const ReceivedInteraction& message);
  void RouteSCACheck(const ReceivedInteraction& message);
  // True when the agent is active on this node; logs why not otherwise.
  [[nodiscard]] bool AgentActiveHere(const std::string& agent_id);

  // File syncs from the master (file_sync_link.cpp).
  void RouteFileFragment(const ReceivedInteraction& message);
  void RouteSharedConfigAnnouncement(const ReceivedInteraction& message);
  void RouteSharedConfigFragment(const ReceivedInteraction& message);

  // The frames of a failed write, sent first by the next connection's writer.
  toolchains::Mutex unsent_mu_;
  std::deque<std::string> UnsentFrames GUARDED_BY(unsent_mu_);

  toolchains::Mutex conn_mu_;
  ConnPtr Conn GUARDED_BY(conn_mu_);  // the current connection; replaced on reconnect

  toolchains::Mutex key_sync_mu_;
  // Per master address: the exchange key and the one-time private key.
  std::map<std::string, std::string> KeySyncSecret GUARDED_BY(key_sync_mu_);
  std::map<std::string, toolchains::crypt::PKey> TempPrivESDSA GUARDED_BY(key_sync_mu_);

  toolchains::ThreadGroup threads_;  // last: stopped and joined first
};

}  // namespace vt_cluster_client
