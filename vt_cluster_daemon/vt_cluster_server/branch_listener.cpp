// The cluster port: the accept loop (port_accept.cpp), then per peer, in
// its own thread, registration in WorkerClients and the receiving loop that
// reassembles frames for the dispatcher.
//
// When the receiving loop ends, for whatever reason (the peer closed or
// reset the stream, a read failed, a framing fault, or the peer stayed
// silent past Opts.ClusterIdleTimeout), the connection is closed at once
// and its registry entry removed, if the entry still holds this connection
// (a newer connection from the same address is left alone). On a master the
// worker status book follows the same life: an entry from registration,
// marked disconnected when this loop ends. The idle limit
// spares loopback peers (the local relay): the kernel reports the end of a
// local peer in every case, and a quiet relay is healthy.
#include <fmt/format.h>

#include <exception>

#include "toolchains/base/go_format.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_common/reassembly_lines.hpp"
#include "vt_common/receive_loop.hpp"

namespace vt_cluster_server {
namespace {

using namespace std::chrono_literals;

constexpr auto kBranchReadTimeout = 1s;

bool IsLoopback(const std::string& ip) { return ip.starts_with("127."); }

}  // namespace

void TVTClusterServer::TLSListenerStart(std::stop_token stop) {
  Log(0, "TVTWebserver:TLSListenerStart: Booting TLS Listener...");
  AcceptLoop(stop, AcceptPort{.tag = "TVTClusterServer:TLSListenerStart",
                              .listener = Listener.get(),
                              .limiter = &cluster_handshakes_,
                              .serve = &TVTClusterServer::ServeBranchClient});
}

// Runs once the peer's handshake has completed.
void TVTClusterServer::ServeBranchClient(std::stop_token stop, const ConnPtr& conn) {
  const std::string key = conn->RemoteIP();
  {
    toolchains::MutexLock lock(&VTState.WorkerClientMux);
    VTState.WorkerClients[key] = conn;
  }
  const bool in_status_book = VTState.IsMaster();
  if (in_status_book) VTState.WorkerStatus.Connected(key, conn.get(), VTState.Now());
  Log(0, fmt::format("TVTClusterServer:TLSListenerStart - ip {} connected.", key));
  VTState.Metrics.PeersConnected.fetch_add(1, std::memory_order_relaxed);
  BranchClientReceiver(stop, conn);
  if (in_status_book) VTState.WorkerStatus.Disconnected(key, conn.get(), VTState.Now());
  VTState.Metrics.PeersConnected.fetch_sub(1, std::memory_order_relaxed);
  ForgetKeySyncSecret(conn->RemoteAddr());
}

void TVTClusterServer::LogBranchReadEnd(const ConnPtr& conn, const toolchains::Error& error) {
  const std::string& text = error.message();
  if (error.Is(toolchains::ErrorKind::kEof)) {
    Log(0, fmt::format("TVTClusterServer:BranchClientReceiver:info Connection lost to client: {}",
                       conn->RemoteAddr()));
  } else if (error.Is(toolchains::ErrorKind::kUnexpectedEof)) {
    Log(0, fmt::format(
               "TVTClusterServer:BranchClientReceiver:info Unexpected EOF, Connection to client "
               "lost: {}",
               conn->RemoteAddr()));
  } else if (!error.Is(toolchains::ErrorKind::kPeerGone)) {
    Log(0, fmt::format("TVTClusterServer:BranchClientReceiver:error - {}", text));
  }
}

void TVTClusterServer::BranchClientReceiver(std::stop_token stop, const ConnPtr& conn) {
  Log(0, "TVTClusterServer:BranchClientReceiver: Initializing...");
  const std::string fragment_line = fmt::format(
      "TVTClusterServer:BranchReceiver:fragment - Received fragment from {}", conn->RemoteAddr());
  // Alerts decoded from bytes already received are appended together, just
  // before the loop would wait on the socket again.
  AlertBatchScope alert_batch(*this, conn);
  vt_common::ReceiveOptions options{.read_timeout = kBranchReadTimeout,
                                    .after_chunk = [&] { VTState.DebugLog("3", fragment_line); },
                                    .before_wait = [&] { FlushAlertBatch(); }};
  if (!IsLoopback(conn->RemoteIP())) options.idle_limit = Opts.ClusterIdleTimeout;
  const vt_common::ReceiveOutcome outcome = vt_common::RunReceiveLoop(
      *conn, options, vt_common::kListenerReassemblyLines, Log,
      [&](std::string_view message) {
        SafeBranchRequestHandle(conn, message);
        return true;
      },
      stop);
  if (!stop.stop_requested()) {
    if (outcome.end == vt_common::ReceiveEnd::kReadFailed) LogBranchReadEnd(conn, *outcome.error);
    if (outcome.end == vt_common::ReceiveEnd::kIdle) {
      Log(0, fmt::format("TVTClusterServer:BranchClientReceiver:info - Nothing received from {} "
                         "for {}; closing the connection",
                         conn->RemoteAddr(), toolchains::FormatDuration(*options.idle_limit)));
    }
  }
  DropConn(conn);
}

// One failing handler must not end the receiving loop of its connection.
void TVTClusterServer::SafeBranchRequestHandle(const ConnPtr& conn, std::string_view b64_data) {
  try {
    BranchRequestHandle(conn, b64_data);
  } catch (const std::exception& e) {
    Log(0, fmt::format("TVTClusterServer:BranchRequestHandle:error - {}", e.what()));
  }
}

}  // namespace vt_cluster_server
