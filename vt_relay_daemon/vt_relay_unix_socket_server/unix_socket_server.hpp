// TVTRelayUnixSocketServer: the relay socket, where the local manager's
// analysis process writes alert lines. One manager connection is served at
// a time (the state's AnalysisdConn); a second client waits in the
// socket's backlog until the first has gone. The server never writes to
// the socket.
//
// Threads (in the server's own group): the accept loop (Launch) and the
// receive loop of the connection being served. Each read of up to
// Opts.ReadSize bytes is cut into lines (line_splitter.hpp), alert lines
// are picked out (alert_line.hpp) and the alerts of one read are appended
// to the state's alert queue together, in order, under one lock.
//
// Init creates the socket; Stop (and the destructor) closes the listener
// (removing the socket file), ends the receive loop at its next read slice
// (it closes its own connection: a Unix connection is never closed under a
// thread reading it) and joins the threads. The program never calls Stop; it removes the socket
// file itself.
//
// Thread-safety: Launch and Stop from the owning thread; the rest runs in
// the server's threads.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "toolchains/base/log_fn.hpp"
#include "toolchains/base/result.hpp"
#include "toolchains/base/thread_group.hpp"
#include "toolchains/net_tools/unix_socket.hpp"
#include "vt_relay_daemon/vt_relay_daemon_state/relay_state.hpp"
#include "vt_relay_daemon/vt_relay_unix_socket_server/line_splitter.hpp"

namespace vt_relay_unix_socket_server {

class TVTRelayUnixSocketServer {
 public:
  // Creates the socket at Paths.RelaySocket() (a stale file is removed
  // first) and gives it to Opts.SocketUser:Opts.SocketGroup. Errors are the
  // InitSocketListener texts.
  [[nodiscard]] static toolchains::Result<std::unique_ptr<TVTRelayUnixSocketServer>> Init(
      vt_relay_daemon_state::TVTRelayState& state, toolchains::LogFn log);
  ~TVTRelayUnixSocketServer();
  TVTRelayUnixSocketServer(const TVTRelayUnixSocketServer&) = delete;
  TVTRelayUnixSocketServer& operator=(const TVTRelayUnixSocketServer&) = delete;

  // Starts the accept loop (Start) in a thread.
  void Launch();
  void Stop();

  // The loops, run in the server's threads.
  void Start(std::stop_token stop);
  void StartEventReceiver(std::shared_ptr<toolchains::net::UnixConn> conn, std::stop_token stop);

  // One read's bytes: complete lines are handled, the rest is kept in
  // `splitter`; the read's alerts are queued together.
  void ProcessSocketData(std::string_view chunk, TVTLineSplitter& splitter);
  // Checks one alert text and adds it to `batch` (queued by the caller).
  void AddDataToNodeQueue(std::string_view text, std::vector<std::string>& batch);

  std::unique_ptr<toolchains::net::UnixListener> Listener;
  vt_relay_daemon_state::TVTRelayState& RelayState;
  toolchains::LogFn Log;

 private:
  TVTRelayUnixSocketServer(vt_relay_daemon_state::TVTRelayState& state, toolchains::LogFn log);
  [[nodiscard]] toolchains::Status InitSocketListener();
  void QueueBatch(std::vector<std::string>& batch);

  toolchains::ThreadGroup threads_;
};

}  // namespace vt_relay_unix_socket_server
