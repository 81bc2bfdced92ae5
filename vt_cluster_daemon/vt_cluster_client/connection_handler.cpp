// Dialling the master: up to Opts.ConnectAttempts dials with a pause after
// each failure, the key exchange when the worker has no key file, then the
// per-connection threads. The TLS settings are loaded at each run, so files
// put in place while the node waits are used at the next attempt.
#include <fmt/format.h>


#include "toolchains/file_tools/file_read.hpp"
#include "toolchains/net_tools/port.hpp"
#include "toolchains/net_tools/tls_dial.hpp"
#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"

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
  }
  auto port = net::ParsePort(DestinationPort);
  if (!port) return std::unexpected(port.error());
  auto conn = net::TlsDial(ServerAddr, *port, *ctx, Opts.DialTimeout);
  if (!conn) return std::unexpected(conn.error());
  return ConnPtr(std::move(*conn));
}

void TVTClusterClient::OutClientConnectionHandlerStart(std::stop_token stop,
                                                       bool /*is_reconnect_attempt*/) {
  Log(0, "TVTClusterClient:ConnectionHandlerStart: - Starting Client Connection Handler...");
  std::shared_ptr<net::TlsClientContext> ctx;
  for (int attempt = 0; attempt < Opts.ConnectAttempts; ++attempt) {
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
  Log(0, "TVTClusterClient:ConnectionHandlerStart - connection established.");
  if (!toolchains::file_tools::FileExists(VTState.Paths.CommsKey()) && VTState.IsWorker()) {
    if (auto sent = SendKeySyncReqOne(); !sent) {
      Log(0,
          "vt_cluster_client_typedef.TVTClusterClient:ConnectionHandlerStart:error - Failed to "
          "sync master comms key from master node.");
      Log(0, sent.error().message());
      VTState.ChanMainBlock->Set(true);
      return;
    }
    Log(0,
        "vt_cluster_client_typedef.TVTClusterClient:ConnectionHandlerStart: - Successfully "
        "received and stored master encryption key.");
  }
  OutClientThreadsInit(conn);
}

void TVTClusterClient::OutClientThreadsInit(const ConnPtr& conn) {
  // Read before this link's writer runs: only a drop of this link moves it.
  const uint64_t drops = link_drops_.load(std::memory_order_acquire);
  const bool receiver =
      threads_.Spawn([this, conn](std::stop_token st) { OutClientReceiver(st, conn); });
  const bool writer =
      threads_.Spawn([this, conn](std::stop_token st) { OutClientWriter(st, conn); });
  (void)threads_.Spawn([this, drops](std::stop_token st) { CheckAlertQueueThread(st, drops); });
  // The other per-connection threads of the feature work start here.
  if (!receiver || !writer) conn->Close();  // stopping
}

}  // namespace vt_cluster_client
