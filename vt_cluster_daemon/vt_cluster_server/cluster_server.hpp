// TVTClusterServer: the listening side of every node.
//
// It accepts TLS connections on the cluster port (workers on a master, the
// local relay on a worker) and on the CLI port (the operator tool). Each
// port admits a bounded number of connections into their handshake (in
// total and per source address; others are closed at once). An admitted
// connection gets a thread of its own that completes the handshake within
// Opts.HandshakeTimeout; then a cluster-port peer is registered in the
// state's WorkerClients under its IPv4 address, and its frames are
// reassembled and handed to BranchRequestHandle in that thread, until the
// connection ends, when it is closed and unregistered. The CLI port serves
// one operator connection at a time (state's CLIClient), taken after the
// handshake. On a master one writer thread sends every frame queued on the
// state's WriteChan.
//
// Ownership: the server borrows the state, which must outlive it. Threads
// belong to the server: Stop() (also run by the destructor) closes both
// listeners and every connection the server accepted, removes them from the
// registries and joins every thread. The programs never stop it.
//
// Thread-safety: Init, LaunchServerCoreThreads and Stop from one thread;
// the handlers run in the receiving threads, concurrently for different
// connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "toolchains/base/bounded_queue.hpp"
#include "toolchains/base/log_fn.hpp"
#include "toolchains/base/result.hpp"
#include "toolchains/base/thread_annotations.hpp"
#include "toolchains/base/thread_group.hpp"
#include "toolchains/net_tools/accept_pacing.hpp"
#include "toolchains/net_tools/conn.hpp"
#include "toolchains/net_tools/handshake_limiter.hpp"
#include "toolchains/net_tools/tls_context.hpp"
#include "toolchains/net_tools/tls_listener.hpp"
#include "vt_cluster_daemon/vt_cluster_server/alert_marks.hpp"
#include "vt_cluster_daemon/vt_cluster_server/server_opts.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_common/alert_sequence.hpp"
#include "vt_common/vt_common_typedef/interaction.hpp"

namespace vt_cluster_server {

using ConnPtr = std::shared_ptr<toolchains::net::Conn>;
using HandshakeSlot = std::shared_ptr<toolchains::net::HandshakeLimiter::Slot>;
using vt_common_typedef::ReceivedInteraction;

// The listener's certificate and key files, checked to load as one pair.
struct TVTTlsCertificate {
  std::string CertFile;
  std::string KeyFile;
};

class TVTClusterServer {
 public:
  // Builds the listener side: certificates at first start, the TLS settings
  // and both listeners; starts the close listener. Every failure is logged
  // with its line and returned.
  [[nodiscard]] static toolchains::Result<std::unique_ptr<TVTClusterServer>> Init(
      toolchains::LogFn log, vt_cluster_state::TVTClusterState& state);
  [[nodiscard]] static toolchains::Result<std::unique_ptr<TVTClusterServer>> Init(
      toolchains::LogFn log, vt_cluster_state::TVTClusterState& state, TVTClusterServerOpts opts);
  // A server without certificates or listeners, for protocol tests that
  // drive receivers and handlers over in-memory connections.
  [[nodiscard]] static std::unique_ptr<TVTClusterServer> WithoutListenersForTest(
      toolchains::LogFn log, vt_cluster_state::TVTClusterState& state);
  [[nodiscard]] static std::unique_ptr<TVTClusterServer> WithoutListenersForTest(
      toolchains::LogFn log, vt_cluster_state::TVTClusterState& state, TVTClusterServerOpts opts);
  ~TVTClusterServer();
  TVTClusterServer(const TVTClusterServer&) = delete;
  TVTClusterServer& operator=(const TVTClusterServer&) = delete;

  // Starts the writer (master only) and both accept loops, and returns.
  void LaunchServerCoreThreads();
  void Stop();

  [[nodiscard]] uint16_t ListenerPort() const { return Listener ? Listener->Port() : 0; }
  [[nodiscard]] uint16_t CLIListenerPort() const { return CLIListener ? CLIListener->Port() : 0; }

  // Certificates and TLS settings (server_certs.cpp).
  [[nodiscard]] toolchains::Status InitCerts();
  [[nodiscard]] static toolchains::Result<TVTTlsCertificate> TLSCertsGet(const std::string& path,
                                                                         const std::string& name);
  // Every hour, the daily expiry warning of the certificates the node
  // loaded (cert_expiry.hpp), on the state's clock.
  void CertExpiryWatchThread(std::stop_token stop);

  // Cluster port (branch_listener.cpp). BranchClientReceiver closes and
  // unregisters the connection when it ends.
  void TLSListenerStart(std::stop_token stop);
  void BranchClientReceiver(std::stop_token stop, const ConnPtr& conn);

  // CLI port (cli_listener.cpp).
  void TLSCLIListenerStart(std::stop_token stop);
  void CLIClientReceiver(std::stop_token stop, const ConnPtr& conn);

  // The next `count` thread starts for accepted connections fail as when
  // the system cannot make a thread.
  void FailThreadStartsForTest(int count);

  // The writer of WriteChan (message_writer.cpp).
  void MessageWriteThread(std::stop_token stop);
  // Queues a frame for `conn`, waiting at most 10 seconds for room.
  [[nodiscard]] bool QueueFrame(const ConnPtr& conn, std::string frame);
  // Queues `frames` for `conn` in order. When a wait for room runs out it
  // logs `timeout_line` and drops the rest: the receiver asks again for
  // what it misses, and a stalled peer holds its requester's thread for
  // one wait, not one per frame of a large file.
  void QueueFrames(const ConnPtr& conn, std::vector<std::string> frames,
                   std::string_view timeout_line);

  // Dispatch of one complete message (branch_dispatch.cpp).
  void BranchRequestHandle(const ConnPtr& client_conn, std::string_view b64_data);

  // Alerts, master (alert_append.cpp): appends "\n" + text at the end of
  // the state's CurrentAlertfile in one write; failures are logged and the
  // alert is dropped. The caller holds the state's AlertTimeDateMux.
  void AppendAlert(std::string_view text) EXCLUSIVE_LOCKS_REQUIRED(VTState.AlertTimeDateMux);
  // The same for several alerts, in order, in as few writes as the system
  // allows; the file ends as after one AppendAlert per text.
  void AppendAlerts(std::span<const std::string_view> texts)
      EXCLUSIVE_LOCKS_REQUIRED(VTState.AlertTimeDateMux);
  // While an AlertBatchScope lives on this thread, decoded alerts gather in
  // it (appended at kAlertBatchMax alerts or kAlertBatchMaxBytes of text, at
  // FlushAlertBatch and when the scope ends); otherwise each is appended at
  // once.
  //
  // A numbered alert (vt_common/alert_sequence.hpp) is written only when
  // the alert marks admit it, decided as it is appended; the marks file
  // (the data directory's "alert_marks") is replaced before the alerts the
  // flush admitted are written. The scope's connection gets an
  // "alert_data_confirm" per session it brought numbered alerts of, with
  // that session's mark, at most every kAlertConfirmEvery (a flush of an
  // empty batch, as the receiver makes when its read times out, sends what
  // is due), queued without waiting: one not queued is covered by the next.
  static constexpr size_t kAlertBatchMax = 1024;
  static constexpr size_t kAlertBatchMaxBytes = size_t{4} << 20;
  struct AlertBatch {
    std::vector<std::string> alerts;
    std::vector<std::optional<vt_common::AlertSequence>> sequences;  // one per alert
    size_t bytes = 0;                                                // of the texts in `alerts`
    ConnPtr conn;                              // gets the confirmations; none for a batch of one
    std::map<uint64_t, uint64_t> confirm_due;  // session -> mark not yet confirmed
    std::chrono::steady_clock::time_point confirmed_at;
  };
  static constexpr std::chrono::milliseconds kAlertConfirmEvery{50};
  void QueueOrAppendAlert(std::string text,
                          std::optional<vt_common::AlertSequence> sequence = std::nullopt)
      LOCKS_EXCLUDED(VTState.AlertTimeDateMux);
  void FlushAlertBatch() LOCKS_EXCLUDED(VTState.AlertTimeDateMux);
  class AlertBatchScope {
   public:
    AlertBatchScope(TVTClusterServer& server, ConnPtr conn);
    ~AlertBatchScope();
    AlertBatchScope(const AlertBatchScope&) = delete;
    AlertBatchScope& operator=(const AlertBatchScope&) = delete;

   private:
    TVTClusterServer& server_;
    AlertBatch batch_;
  };

  // Sends the debug level to every registered worker in one round of the
  // state's SendToWorkers (operator_requests.cpp).
  [[nodiscard]] toolchains::Status BroadcastDebugModeUpdate(const std::string& level)
      LOCKS_EXCLUDED(VTState.WorkerClientMux);

  // Agent keys, master (client_keys_routes.cpp). The broadcaster sends the
  // changes queued on the state's ClientKeyBroadcastQueueChan to the
  // workers, in order; BroadcastClientKeysUpdate sends one round of changes
  // that share a sender (all workers but that sender).
  void BroadcastClientKeysThread(std::stop_token stop);
  [[nodiscard]] toolchains::Status BroadcastClientKeysUpdate(
      std::span<const vt_common_typedef::TVTClientKeysDataWrap> changes)
      LOCKS_EXCLUDED(VTState.WorkerClientMux);

  // Integrity-listed files, master (integrity_routes.cpp). Fragments are
  // built under the state's IntegrityMux and queued on WriteChan after it
  // is released.
  void BranchIntegrityFilesSync(const ConnPtr& conn, const std::string& path,
                                const std::string& digest) LOCKS_EXCLUDED(VTState.IntegrityMux);
  void SendCRCFragment(const ConnPtr& conn, const std::string& path, const std::string& number)
      LOCKS_EXCLUDED(VTState.IntegrityMux);
  // Shared configuration, master (shared_config_routes.cpp): the announcer
  // sends each map from SharedAgentConfigBroadcastChan to every worker in
  // one round of SendToWorkers.
  void BroadcastAgentSharedConfigs(std::stop_token stop) LOCKS_EXCLUDED(VTState.WorkerClientMux);

  // Master key exchange, master side (master_key_sync.cpp).
  void BranchClientMasterKeySyncOne(const ConnPtr& conn, const ReceivedInteraction& message);
  void BranchClientMasterKeySyncTwo(const ConnPtr& conn, const ReceivedInteraction& message);
  [[nodiscard]] bool HasKeySyncSecretForTest(const std::string& peer_addr);

  vt_cluster_state::TVTClusterState& VTState;
  const TVTClusterServerOpts Opts;
  // A value ends the node through the state's ChanMainBlock; nothing sends one.
  toolchains::BoundedQueue<bool> ChanClose{1};
  const toolchains::LogFn Log;
  TVTTlsCertificate TLSCerts;
  std::shared_ptr<toolchains::net::TlsServerContext> TLSConf;
  std::unique_ptr<toolchains::net::TlsListener> Listener;
  std::unique_ptr<toolchains::net::TlsListener> CLIListener;

 private:
  TVTClusterServer(toolchains::LogFn log, vt_cluster_state::TVTClusterState& state,
                   TVTClusterServerOpts opts);

  [[nodiscard]] toolchains::Status InitTLSConf();
  [[nodiscard]] toolchains::Status InitTLSListener();
  void InitChanListener(std::stop_token stop);
  [[nodiscard]] toolchains::Status GenerateMissingPair(const std::string& cert_type,
                                                       const std::string& name);

  // The accept loop of both ports (port_accept.cpp). `serve` runs in the
  // connection's thread once its handshake has completed.
  struct AcceptPort {
    std::string_view tag;  // begins the loop's log lines
    toolchains::net::TlsListener* listener;
    toolchains::net::HandshakeLimiter* limiter;
    void (TVTClusterServer::*serve)(std::stop_token, const ConnPtr&);
  };
  void AcceptLoop(std::stop_token stop, const AcceptPort& port);
  void PauseAccepting(std::stop_token stop, toolchains::net::AcceptBackoff& backoff,
                      std::string_view first_line);
  [[nodiscard]] bool StartConnThread(const AcceptPort& port, const ConnPtr& conn,
                                     const HandshakeSlot& slot);
  [[nodiscard]] bool CompleteHandshake(std::stop_token stop, std::string_view tag,
                                       const ConnPtr& conn,
                                       toolchains::net::HandshakeLimiter::Slot& slot);

  void ServeBranchClient(std::stop_token stop, const ConnPtr& conn);
  void ServeCLIClient(std::stop_token stop, const ConnPtr& conn);
  void LogBranchReadEnd(const ConnPtr& conn, const toolchains::Error& error);
  void TrackConn(const ConnPtr& conn);
  // Removes `conn` from WorkerClients if its entry still holds it, then
  // closes it.
  void DropConn(const ConnPtr& conn);
  void SafeBranchRequestHandle(const ConnPtr& conn, std::string_view b64_data);

  // Routes of the dispatcher's catalogue (branch_dispatch.cpp).
  void DispatchInteraction(const ConnPtr& conn, const ReceivedInteraction& message);
  void RouteKeySyncOne(const ConnPtr& conn, const ReceivedInteraction& message);
  void RouteKeySyncTwo(const ConnPtr& conn, const ReceivedInteraction& message);
  void RouteAlertData(const ConnPtr& conn, const ReceivedInteraction& message);
  // A worker's agent record: read and queued for the master's record writer.
  void RouteGlobalAgentInfo(const ConnPtr& conn, const ReceivedInteraction& message);
  void RouteAgentRowInfo(const ConnPtr& conn, const ReceivedInteraction& message);
  // The one place for flags whose handler this node does not have yet.
  void UnbuiltFeature(const ConnPtr& conn, const ReceivedInteraction& message);

  // Agent keys sync and reconciliation (client_keys_routes.cpp).
  void RouteAgentAdd(const ConnPtr& conn, const ReceivedInteraction& message);
  void RouteAgentRemove(const ConnPtr& conn, const ReceivedInteraction& message);
  void RouteAgentChange(const ConnPtr& conn, const ReceivedInteraction& message, bool add);
  void RouteClientKeysCheck(const ConnPtr& conn, const ReceivedInteraction& message);
  void RouteRequestMasterClientKeys(const ConnPtr& conn, const ReceivedInteraction& message);

  // File sync requests from workers (integrity_routes.cpp,
  // shared_config_routes.cpp).
  void RouteIntegrityReport(const ConnPtr& conn, const ReceivedInteraction& message);
  void RouteCRCFragmentRequest(const ConnPtr& conn, const ReceivedInteraction& message);
  void RouteSharedConfigRequest(const ConnPtr& conn, const ReceivedInteraction& message);

  // Operator requests and scan reports, master only (operator_requests.cpp).
  void RouteMalscanAll(const ConnPtr& conn, const ReceivedInteraction& message);
  void RouteMalscanGroup(const ConnPtr& conn, const ReceivedInteraction& message);
  void RouteMalscanAgent(const ConnPtr& conn, const ReceivedInteraction& message);
  void BroadcastScanTarget(std::string_view option, const ReceivedInteraction& message);
  void RouteMalscanResponse(const ConnPtr& conn, const ReceivedInteraction& message);
  void RouteDebug(const ConnPtr& conn, const ReceivedInteraction& message);
  void RouteClusterStatus(const ConnPtr& conn, const ReceivedInteraction& message);
  void RouteClientKeysDigest(const ConnPtr& conn, const ReceivedInteraction& message);

  void ForgetKeySyncSecret(const std::string& peer_addr);

  // Appends `batch` after the marks decided what it admits (alert_append.cpp).
  void WriteAlertBatch(AlertBatch& batch) LOCKS_EXCLUDED(VTState.AlertTimeDateMux);
  void SendAlertConfirmations(AlertBatch& batch);
  // The marks as loaded from their file at first use.
  TVTAlertMarks& AlertMarks() EXCLUSIVE_LOCKS_REQUIRED(VTState.AlertTimeDateMux);
  void SaveAlertMarks(const TVTAlertMarks& marks)
      EXCLUSIVE_LOCKS_REQUIRED(VTState.AlertTimeDateMux);
  std::optional<TVTAlertMarks> alert_marks_ GUARDED_BY(VTState.AlertTimeDateMux);
  toolchains::file_tools::UniqueFd alert_marks_fd_ GUARDED_BY(VTState.AlertTimeDateMux);
  size_t alert_marks_size_ GUARDED_BY(VTState.AlertTimeDateMux) = 0;

  toolchains::Mutex key_sync_mu_;
  // Exchange key per peer address ("ip:port") between the two exchange steps.
  std::map<std::string, std::string> KeySyncSecret GUARDED_BY(key_sync_mu_);

  toolchains::net::HandshakeLimiter cluster_handshakes_;
  toolchains::net::HandshakeLimiter cli_handshakes_;
  std::atomic<int> failing_thread_starts_{0};

  toolchains::Mutex conns_mu_;
  std::vector<std::weak_ptr<toolchains::net::Conn>> accepted_ GUARDED_BY(conns_mu_);

  toolchains::ThreadGroup threads_;  // last: stopped and joined first
};

}  // namespace vt_cluster_server
