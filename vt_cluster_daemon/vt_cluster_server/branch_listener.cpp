// The cluster port: the accept loop, one thread per accepted peer (TLS
// handshake, registration in WorkerClients, receiving loop), and the
// receiving loop that reassembles frames for the dispatcher.
//
// The accept loop never waits for a peer: the handshake runs in the peer's
// own thread and is bounded by Opts.HandshakeTimeout. A receiving loop that
// ends leaves its connection open and registered; the writer closes and
// removes it on its next failed write, a newer connection from the same
// address replaces it.
#include <fmt/format.h>

#include <array>
#include <exception>

#include "toolchains/net_tools/tls_conn.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_common/frame_reassembler.hpp"
#include "vt_common/reassembly_lines.hpp"

namespace vt_cluster_server {
namespace {

using namespace std::chrono_literals;
namespace net = toolchains::net;

constexpr auto kBranchReadTimeout = 1s;
constexpr size_t kReadSize = 8192;

}  // namespace

void TVTClusterServer::TLSListenerStart(std::stop_token stop) {
  Log(0, "TVTWebserver:TLSListenerStart: Booting TLS Listener...");
  while (!stop.stop_requested()) {
    auto accepted = Listener->Accept();
    if (!accepted) {
      if (stop.stop_requested() || accepted.error().Is(toolchains::ErrorKind::kClosed)) return;
      Log(0,
          fmt::format("TVTClusterServer:TLSListenerStart:error - Failed to accept connection: {}",
                      accepted.error().message()));
      continue;
    }
    InitBranchClientThreads(ConnPtr(std::move(*accepted)));
  }
}

void TVTClusterServer::InitBranchClientThreads(ConnPtr conn) {
  TrackConn(conn);
  const bool started =
      threads_.Spawn([this, conn](std::stop_token st) { ServeBranchClient(st, conn); });
  if (!started) conn->Close();
}

void TVTClusterServer::ServeBranchClient(std::stop_token stop, const ConnPtr& conn) {
  if (auto* tls = dynamic_cast<net::TlsConn*>(conn.get())) {
    auto done = tls->Handshake(net::Deadline::After(Opts.HandshakeTimeout));
    if (!done) {
      if (!stop.stop_requested()) {
        Log(0,
            fmt::format("TVTClusterServer:TLSListenerStart:error - TLS handshake failed for {}: {}",
                        conn->RemoteAddr(), done.error().message()));
      }
      conn->Close();
      return;
    }
  }
  const std::string key = conn->RemoteIP();
  {
    toolchains::MutexLock lock(&VTState.WorkerClientMux);
    VTState.WorkerClients[key] = conn;
  }
  Log(0, fmt::format("TVTClusterServer:TLSListenerStart - ip {} connected.", key));
  BranchClientReceiver(stop, conn);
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
  vt_common::FrameReassembler reassembler;
  std::array<char, kReadSize> buf;
  const std::string fragment_line = fmt::format(
      "TVTClusterServer:BranchReceiver:fragment - Received fragment from {}", conn->RemoteAddr());
  while (!stop.stop_requested()) {
    auto n = conn->Read(buf, net::Deadline::After(kBranchReadTimeout));
    if (!n) {
      if (net::IsTimeout(n.error())) continue;
      if (!stop.stop_requested()) LogBranchReadEnd(conn, n.error());
      return;
    }
    const vt_common::FeedOutcome outcome = reassembler.Feed(std::string_view(buf.data(), *n));
    vt_common::LogReassemblyOutcome(vt_common::kListenerReassemblyLines, outcome, Log);
    if (outcome.status == vt_common::FeedStatus::kComplete) {
      SafeBranchRequestHandle(conn, outcome.message);
    }
    if (outcome.StopsReceiving()) return;
    VTState.DebugLog("3", fragment_line);
  }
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
