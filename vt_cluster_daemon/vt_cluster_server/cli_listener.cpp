// The operator port: one operator connection at a time, held in the
// state's CLIClient. Its receiving loop reassembles frames for the same
// dispatcher as the cluster port and ends the connection at the first
// framing error or read failure.
//
// The slot is taken only once the client has completed its TLS handshake
// (bounded by Opts.HandshakeTimeout, in the connection's own thread), so a
// client that connects and stays silent, or presents no certificate, never
// holds it; a guard frees it however the receiving loop ends. An operator
// connection silent for Opts.CLIIdleTimeout is closed.
#include <fmt/format.h>

#include "toolchains/base/go_format.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_common/reassembly_lines.hpp"
#include "vt_common/receive_loop.hpp"

namespace vt_cluster_server {
namespace {

// Frees the operator slot, if it still holds `conn`, and closes it; on
// every way out of the scope, an exception included. The slot is freed
// first, so an operator who sees the connection end can connect again at
// once.
class CLISlotGuard {
 public:
  CLISlotGuard(vt_cluster_state::TVTClusterState& state, ConnPtr conn)
      : state_(state), conn_(std::move(conn)) {}
  ~CLISlotGuard() {
    {
      toolchains::MutexLock lock(&state_.CLIClientMux);
      if (state_.CLIClient == conn_) state_.CLIClient.reset();
    }
    conn_->Close();
  }
  CLISlotGuard(const CLISlotGuard&) = delete;
  CLISlotGuard& operator=(const CLISlotGuard&) = delete;

 private:
  vt_cluster_state::TVTClusterState& state_;
  const ConnPtr conn_;
};

}  // namespace

void TVTClusterServer::TLSCLIListenerStart(std::stop_token stop) {
  Log(0, "TVTClusterServer:TLSCLIListenerStart: Booting TLS Listener...");
  AcceptLoop(stop, AcceptPort{.tag = "TVTClusterServer:TLSCLIListenerStart",
                              .listener = CLIListener.get(),
                              .limiter = &cli_handshakes_,
                              .serve = &TVTClusterServer::ServeCLIClient});
}

// Runs once the client's handshake has completed.
void TVTClusterServer::ServeCLIClient(std::stop_token stop, const ConnPtr& conn) {
  {
    toolchains::MutexLock lock(&VTState.CLIClientMux);
    if (VTState.CLIClient) {
      Log(0,
          "TVTClusterServer:TLSCLIListenerStart:error - Too man CLI connections established. "
          "Ignoring...");
      conn->Close();
      return;
    }
    VTState.CLIClient = conn;
  }
  const CLISlotGuard guard(VTState, conn);
  Log(0, "TVTClusterServer:TLSCLIListenerStart - CLI application connected.");
  CLIClientReceiver(stop, conn);
}

void TVTClusterServer::CLIClientReceiver(std::stop_token stop, const ConnPtr& conn) {
  VTState.DebugLog("12", "TVTClusterServer:CLIClientReceiver:info - Initializing...");
  const vt_common::ReceiveOptions options{.read_timeout = Opts.CLIIdleTimeout,
                                          .idle_limit = Opts.CLIIdleTimeout};
  const vt_common::ReceiveOutcome outcome = vt_common::RunReceiveLoop(
      *conn, options, vt_common::kCLIReassemblyLines, Log,
      [&](std::string_view message) {
        SafeBranchRequestHandle(conn, message);
        return true;
      },
      stop);
  if (outcome.end == vt_common::ReceiveEnd::kIdle) {
    Log(0, fmt::format("TVTClusterServer:CLIClientReceiver:info - No request for {}; closing the "
                       "operator connection",
                       toolchains::FormatDuration(Opts.CLIIdleTimeout)));
  }
}

}  // namespace vt_cluster_server
