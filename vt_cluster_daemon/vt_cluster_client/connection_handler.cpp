// Dialling the master: up to Opts.ConnectAttempts dials with a pause after
// each failure, the key exchange when the worker has no key file, then the
// per-connection threads. The TLS settings are loaded at each run, so files
// put in place while the node waits are used at the next attempt.
//
// The attempts are counted across links: a link that drops before it has
// lasted Opts.RedialResetAfter does not give the next run a fresh count,
// and its re-dial waits a back-off first (Opts.RedialBackoffMin doubling
// up to Opts.RedialBackoffMax, shortened by up to a quarter at random so
// that workers refused together do not come back together). A link that
// lasted starts both afresh and is re-dialled at once.
#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "toolchains/file_tools/file_read.hpp"
#include "toolchains/net_tools/port.hpp"
#include "toolchains/net_tools/tls_dial.hpp"
#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"
#include "vt_cluster_daemon/vt_cluster_metrics/cert_expiry.hpp"

namespace vt_cluster_client {
namespace {

namespace net = toolchains::net;
constexpr int kAttemptLogEvery = 20;

}  // namespace

toolchains::Result<ConnPtr> TVTClusterClient::DialMaster(
    std::shared_ptr<net::TlsClientContext>& ctx, int attempt) {
  if (!ctx) {
    const std::string dir = VTState.Paths.SslDir();
    const std::string pair = dir + kClientPairName;
    auto made =
        net::TlsClientContext::Create(pair + ".crt", pair + ".key", dir + kMasterServerCertFile);
    if (!made) {
      if (attempt % kAttemptLogEvery == 0) {
        Log(0, fmt::format("TVTClusterClient:ConnectionHandlerStart:error - Failed to load TLS "
                           "settings: {}",
                           made.error().message()));
      }
      return std::unexpected(made.error());
    }
    ctx = *made;
    vt_cluster_metrics::RecordCertificate(
        VTState.Metrics, vt_cluster_metrics::TVTCertSlot::kLinkClient, pair + ".crt");
    vt_cluster_metrics::RecordCertificate(VTState.Metrics,
                                          vt_cluster_metrics::TVTCertSlot::kPinnedMaster,
                                          dir + kMasterServerCertFile);
  }
  auto port = net::ParsePort(DestinationPort);
  if (!port) return std::unexpected(port.error());
  auto conn = net::TlsDial(ServerAddr, *port, *ctx, Opts.DialTimeout);
  if (!conn) return std::unexpected(conn.error());
  return ConnPtr(std::move(*conn));
}

bool TVTClusterClient::RedialPause(const std::stop_token& stop) {
  std::chrono::milliseconds wait{0};
  {
    toolchains::MutexLock lock(&redial_mu_);
    const bool lasted = !link_up_since_ ||
                        std::chrono::steady_clock::now() - *link_up_since_ >= Opts.RedialResetAfter;
    link_up_since_.reset();
    if (lasted) {
      dial_attempts_ = 0;
      redial_backoff_ = std::chrono::milliseconds(0);
      return true;
    }
    redial_backoff_ = redial_backoff_.count() == 0
                          ? Opts.RedialBackoffMin
                          : std::min(redial_backoff_ * 2, Opts.RedialBackoffMax);
    std::uniform_int_distribution<int64_t> jitter(0, redial_backoff_.count() / 4);
    std::random_device seed;
    wait = redial_backoff_ - std::chrono::milliseconds(jitter(seed));
  }
  return toolchains::SleepFor(stop, wait);
}

void TVTClusterClient::OutClientConnectionHandlerStart(std::stop_token stop,
                                                       bool is_reconnect_attempt) {
  Log(0, "TVTClusterClient:ConnectionHandlerStart: - Starting Client Connection Handler...");
  if (is_reconnect_attempt && !RedialPause(stop)) return;
  std::shared_ptr<net::TlsClientContext> ctx;
  for (;;) {
    int attempt = 0;
    {
      toolchains::MutexLock lock(&redial_mu_);
      if (dial_attempts_ >= Opts.ConnectAttempts) break;
      attempt = dial_attempts_++;
    }
    if (stop.stop_requested()) return;
    if (attempt % kAttemptLogEvery == 0) {
      Log(0, fmt::format("TVTClusterClient:ConnectionHandlerStart: - Connection attempt: {}",
                         attempt));
    }
    if (auto conn = DialMaster(ctx, attempt)) {
      if (stop.stop_requested()) {
        (*conn)->Close();
        return;
      }
      OnConnected(*conn);
      return;
    }
    if (!toolchains::SleepFor(stop, Opts.AttemptPause)) return;
  }
  Log(0, fmt::format("TVTClusterClient:ConnectionHandlerStart:error - Failed to establish "
                     "connection to master at: {}:{}",
                     ServerAddr, DestinationPort));
  VTState.ChanMainBlock->Set(true);
}

void TVTClusterClient::OnConnected(const ConnPtr& conn) {
  {
    toolchains::MutexLock lock(&conn_mu_);
    Conn = conn;
  }
  {
    toolchains::MutexLock lock(&redial_mu_);
    link_up_since_ = std::chrono::steady_clock::now();
  }
  VTState.Metrics.LinkUp.store(true, std::memory_order_relaxed);
  vt_cluster_state::TVTNodeMetrics::Bump(VTState.Metrics.LinkConnections);
  Log(0, "TVTClusterClient:ConnectionHandlerStart - connection established.");
  // The key arrives later, in the receiver; its line is logged once stored
  // (out_dispatch.cpp).
  if (!toolchains::file_tools::FileExists(VTState.Paths.CommsKey()) && VTState.IsWorker()) {
    if (auto sent = SendKeySyncReqOne(); !sent) {
      Log(0,
          "vt_cluster_client_typedef.TVTClusterClient:ConnectionHandlerStart:error - Failed to "
          "sync master comms key from master node.");
      Log(0, sent.error().message());
      VTState.ChanMainBlock->Set(true);
      return;
    }
  }
  OutClientThreadsInit(conn);
}

void TVTClusterClient::OutClientThreadsInit(const ConnPtr& conn,
                                            const std::shared_ptr<LinkLife>& life) {
  // The integrity reporter's stop queue is cleared here, before the writer
  // starts, so a signal left by the last drop is taken and this link's own
  // drop is not (however late the reporter's thread starts); the reporter
  // ends with its link through its LinkStop token.
  (void)VTState.ClientIntegrityHashCheckerKillChan.try_pop();
  (void)threads_.Spawn([this, life](std::stop_token group_stop) {
    const LinkStop stop(group_stop, *life);
    OutClientIntegrityHashChecker(stop.Token());
  });
  const bool receiver = threads_.Spawn(
      [this, conn, life](std::stop_token st) { OutClientReceiver(st, conn, *life); });
  const bool writer =
      threads_.Spawn([this, conn, life](std::stop_token st) { OutClientWriter(st, conn, life); });
  (void)SpawnLinkThread(threads_, life, VTState.ClientAlertQueueThreadKillChan,
                        [this](std::stop_token st) { CheckAlertQueueThread(st); });
  (void)SpawnLinkThread(threads_, life, VTState.ClientGlobalAgentThreadKillChan,
                        [this](std::stop_token st) { OutClientGlobalAgentSyncInfoSendThread(st); });
  // Agent keys: the sender, and the reconciliation after the delay.
  (void)SpawnLinkThread(threads_, life, VTState.ClientKeySendThreadKillChan,
                        [this](std::stop_token st) { ClientKeySendThread(st); });
  StartKeysReconciliation(life);
  if (!receiver || !writer) conn->Close();  // stopping
}

}  // namespace vt_cluster_client
