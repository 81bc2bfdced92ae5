// The operator port: one operator connection at a time, held in the
// state's CLIClient. Its receiving loop reassembles frames for the same
// dispatcher as the cluster port and ends the connection at the first
// framing error or read failure; a silent operator connection stays open.
//
// The TLS handshake runs first, bounded by Opts.HandshakeTimeout, so a
// client that never completes it cannot hold the one slot.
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

constexpr auto kCLIReadTimeout = 1800s;
constexpr size_t kReadSize = 8192;

}  // namespace

void TVTClusterServer::TLSCLIListenerStart(std::stop_token stop) {
  Log(0, "TVTClusterServer:TLSCLIListenerStart: Booting TLS Listener...");
  while (!stop.stop_requested()) {
    auto accepted = CLIListener->Accept();
    if (!accepted) {
      if (stop.stop_requested() || accepted.error().Is(toolchains::ErrorKind::kClosed)) return;
      Log(0, fmt::format(
                 "TVTClusterServer:TLSCLIListenerStart:error - Failed to accept connection: {}",
                 accepted.error().message()));
      continue;
    }
    AcceptCLIClient(ConnPtr(std::move(*accepted)));
  }
}

void TVTClusterServer::AcceptCLIClient(ConnPtr conn) {
  toolchains::MutexLock lock(&VTState.CLIClientMux);
  if (VTState.CLIClient) {
    Log(0,
        "TVTClusterServer:TLSCLIListenerStart:error - Too man CLI connections established. "
        "Ignoring...");
    conn->Close();
    return;
  }
  TrackConn(conn);
  if (!threads_.Spawn([this, conn](std::stop_token st) { CLIClientReceiver(st, conn); })) {
    conn->Close();
    return;
  }
  VTState.CLIClient = conn;
  Log(0, "TVTClusterServer:TLSCLIListenerStart - CLI application connected.");
}

void TVTClusterServer::CLIClientReceiver(std::stop_token stop, const ConnPtr& conn) {
  VTState.DebugLog("12", "TVTClusterServer:CLIClientReceiver:info - Initializing...");
  bool serving = true;
  if (auto* tls = dynamic_cast<net::TlsConn*>(conn.get())) {
    serving = tls->Handshake(net::Deadline::After(Opts.HandshakeTimeout)).has_value();
  }
  vt_common::FrameReassembler reassembler;
  std::array<char, kReadSize> buf;
  while (serving && !stop.stop_requested()) {
    auto n = conn->Read(buf, net::Deadline::After(kCLIReadTimeout));
    if (!n) {
      if (net::IsTimeout(n.error())) continue;
      break;
    }
    const vt_common::FeedOutcome outcome = reassembler.Feed(std::string_view(buf.data(), *n));
    vt_common::LogReassemblyOutcome(vt_common::kCLIReassemblyLines, outcome, Log);
    if (outcome.status == vt_common::FeedStatus::kComplete) {
      SafeBranchRequestHandle(conn, outcome.message);
    }
    if (outcome.StopsReceiving()) break;
  }
  // The slot is freed before the connection is closed, so an operator who
  // sees the connection end can connect again at once.
  {
    toolchains::MutexLock lock(&VTState.CLIClientMux);
    if (VTState.CLIClient == conn) VTState.CLIClient.reset();
  }
  conn->Close();
}

}  // namespace vt_cluster_server
