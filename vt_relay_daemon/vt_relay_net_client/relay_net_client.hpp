// TVTRelayNetClient: the relay's one TLS connection to the local node
// daemon's cluster port, and the thread that empties the alert queue into
// it as "alert_data" messages.
//
// Threads (in the client's own group), all started by Start:
//   - the connect step (OutClientConnectionHandlerStart): up to
//     Opts.ConnectAttempts dials, Opts.ConnectPause apart; when all fail, or
//     when the master key file is gone once connected, it raises
//     ChanMainBlock. On success it starts the connection watch;
//   - the connection watch (OutClientReceiver): reads and ignores what the
//     node sends; end of stream or a read error raises ChanMainBlock;
//   - the queue thread (CheckAlertQueueThread): waits until the connection
//     is up (alerts queued before that stay queued), then takes the queue
//     as a whole (TVTRelayState::TakeAlerts) and sends each alert in its own
//     frame with one write and a write deadline of Opts.WriteTimeout. The
//     state's lock is not held while writing. A failed send is logged and
//     the alert dropped.
//
// TLS: presents SslDir()/vt_cluster_client.crt and .key and accepts only a
// server whose certificate verifies against SslDir()/vt_cluster_server.crt,
// the node's own.
//
// Stop (and the destructor) ends the threads and closes the connection; the
// program never calls it.
//
// Thread-safety: Start and Stop from the owning thread; the rest runs in
// the client's threads.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "toolchains/base/bounded_queue.hpp"
#include "toolchains/base/log_fn.hpp"
#include "toolchains/base/thread_annotations.hpp"
#include "toolchains/base/thread_group.hpp"
#include "toolchains/net_tools/tls_conn.hpp"
#include "vt_relay_daemon/vt_relay_daemon_state/relay_state.hpp"

namespace vt_relay_net_client {

class TVTRelayNetClient {
 public:
  // Address and port come from the state's Opts ("127.0.0.1", "31000").
  TVTRelayNetClient(vt_relay_daemon_state::TVTRelayState& state, toolchains::LogFn log);
  ~TVTRelayNetClient();
  TVTRelayNetClient(const TVTRelayNetClient&) = delete;
  TVTRelayNetClient& operator=(const TVTRelayNetClient&) = delete;

  void Start();
  void Stop();

  // The thread bodies.
  void OutClientConnectionHandlerStart(std::stop_token stop);
  void OutClientReceiver(std::shared_ptr<toolchains::net::TlsConn> conn);
  void CheckAlertQueueThread(std::stop_token stop);
  // Sends `alerts` in order on `conn`, each in its own "alert_data" frame.
  void ProcessAlertQueue(const std::vector<std::string>& alerts, toolchains::net::Conn& conn);

  vt_relay_daemon_state::TVTRelayState& VTRelayState;
  const std::string ServerAddr;
  const std::string DestinationPort;
  toolchains::LogFn Log;

  // The node connection once established (Conn); null before.
  [[nodiscard]] std::shared_ptr<toolchains::net::TlsConn> CurrentConn() LOCKS_EXCLUDED(conn_mu_);

 private:
  [[nodiscard]] toolchains::Result<std::unique_ptr<toolchains::net::TlsConn>> Dial();

  toolchains::Mutex conn_mu_;
  std::shared_ptr<toolchains::net::TlsConn> Conn GUARDED_BY(conn_mu_);
  toolchains::Latch<bool> connected_;  // set once Conn is usable
  toolchains::ThreadGroup threads_;
};

}  // namespace vt_relay_net_client
