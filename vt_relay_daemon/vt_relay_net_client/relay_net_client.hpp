// TVTRelayNetClient: the relay's one TLS connection to the local node
// daemon's cluster port, and the thread that empties the alert queue into
// it as "alert_data" messages.
//
// Threads (in the client's own group):
//   - the queue thread (CheckAlertQueueThread), started by Start. It dials
//     (OutClientConnectionHandlerStart: up to Opts.ConnectAttempts dials,
//     Opts.ConnectPause apart; when all fail, or when the master key file is
//     gone once connected, it raises ChanMainBlock and ends), then takes the
//     queue as a whole (TVTRelayState::TakeAlerts, waking as soon as alerts
//     come) and sends each alert in its own frame with one write and a
//     write deadline of Opts.WriteTimeout. The state's lock is not held
//     while writing. Alerts queued before the connection is up wait for it;
//   - one connection watch per connection (OutClientReceiver): reads and
//     ignores what the node sends; end of stream or a read error raises
//     ChanMainBlock, except on a connection that this end closed.
//
// A failed write (a time-out included: the node stopped reading) closes
// the connection. The alerts that were not confirmed sent (Conn::WriteFrames
// counts the frames that went out whole) are kept, and the queue thread
// dials again as at start. Before it writes on the new connection it waits
// until the node has read the old one to its end and closed it (at most
// Opts.RetireWait), so that the node, which serves each connection in its
// own thread, cannot take a resent alert before the ones still buffered on
// the old connection. The kept alerts then go first, in order: every alert
// reaches the node once, in order.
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

  // The thread bodies and their steps.
  // Dials; the connection with its watch started, or null when the relay
  // is to stop (ChanMainBlock raised) or is stopping.
  [[nodiscard]] std::shared_ptr<toolchains::net::TlsConn> OutClientConnectionHandlerStart(
      std::stop_token stop);
  void OutClientReceiver(std::shared_ptr<toolchains::net::TlsConn> conn);
  void CheckAlertQueueThread(std::stop_token stop);
  // Sends `alerts` in order on `conn`, each in its own "alert_data" frame.
  // Returns how many leading alerts are done with: sent whole, or dropped
  // because they could not be sealed. Fewer than all after a failed write.
  [[nodiscard]] size_t ProcessAlertQueue(const std::vector<std::string>& alerts,
                                         toolchains::net::Conn& conn);

  vt_relay_daemon_state::TVTRelayState& VTRelayState;
  const std::string ServerAddr;
  const std::string DestinationPort;
  toolchains::LogFn Log;

  // The node connection once established (Conn); null before.
  [[nodiscard]] std::shared_ptr<toolchains::net::TlsConn> CurrentConn() LOCKS_EXCLUDED(conn_mu_);

 private:
  [[nodiscard]] toolchains::Result<std::unique_ptr<toolchains::net::TlsConn>> Dial();
  // Sends until a write fails (true) or a stop (false); `unsent` keeps the
  // alerts not yet sent.
  [[nodiscard]] bool SendUntilFailure(const std::stop_token& stop, toolchains::net::TlsConn& conn,
                                      std::vector<std::string>& unsent);
  // Waits until the node has read `old` to its end (see above).
  void WaitRetired(const std::stop_token& stop, const toolchains::net::TlsConn& old);

  toolchains::Mutex conn_mu_;
  std::shared_ptr<toolchains::net::TlsConn> Conn GUARDED_BY(conn_mu_);
  toolchains::ThreadGroup threads_;
};

}  // namespace vt_relay_net_client
