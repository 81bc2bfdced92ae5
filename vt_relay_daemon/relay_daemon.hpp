// TVTRelayDaemon: the relay's start-up after its log is open, its run and
// its stop, for vc-relayd's main:
//   1. Init of the state (configuration, master key, termination listener);
//      failure logs "vc-relayd:error - Failed to init relayd state" and the
//      error text: status 1;
//   2. no cluster section, or a node type other than "worker": logs
//      "vc-relayd:info - Master node detected, aborting boot operation.":
//      status 0, the socket is not created;
//   3. the node client is started (connect step and queue thread);
//   4. the relay socket is created and its accept loop started; failure logs
//      "vc-relayd:error - Failed to initialize unix socket server" and the
//      error text: status 1;
//   5. the pid file gets the process id (decimal, no line break); failure
//      logs "vc-relayd:error - Failed to write vc-relayd.pid file": status 1;
//   6. "vc-relayd:Succesfully started relay daemon..." is logged and Run
//      waits for ChanMainBlock; then the socket file is removed,
//      "vc-relayd:Succesfully shutdown relay daemon..." logged: status 0.
//
// The program never stops the components (it exits); Stop, which the
// destructor calls, ends and joins every thread, for tests.
//
// Thread-safety: Run from one thread; Stop after Run has returned, or from
// another thread once ChanMainBlock is set.
#pragma once

#include <memory>

#include "toolchains/base/log_fn.hpp"
#include "vt_common/vt_constants/paths.hpp"
#include "vt_relay_daemon/vt_relay_daemon_state/relay_state.hpp"
#include "vt_relay_daemon/vt_relay_net_client/relay_net_client.hpp"
#include "vt_relay_daemon/vt_relay_unix_socket_server/unix_socket_server.hpp"

namespace vt_relay_daemon {

class TVTRelayDaemon {
 public:
  TVTRelayDaemon(toolchains::LogFn log, vt_constants::TevraPaths paths,
                 vt_relay_daemon_state::TVTRelayOpts opts = {});
  ~TVTRelayDaemon();
  TVTRelayDaemon(const TVTRelayDaemon&) = delete;
  TVTRelayDaemon& operator=(const TVTRelayDaemon&) = delete;

  // Runs steps 1 to 6; returns the process's exit status.
  [[nodiscard]] int Run(
      std::shared_ptr<vt_relay_daemon_state::TVTRelayTermChan> chan_term,
      std::shared_ptr<vt_relay_daemon_state::TVTRelayMainBlockChan> chan_main_block);
  void Stop();

  [[nodiscard]] vt_relay_daemon_state::TVTRelayState& State() { return *state_; }

 private:
  toolchains::LogFn log_;
  std::unique_ptr<vt_relay_daemon_state::TVTRelayState> state_;
  std::unique_ptr<vt_relay_net_client::TVTRelayNetClient> client_;
  std::unique_ptr<vt_relay_unix_socket_server::TVTRelayUnixSocketServer> server_;
};

}  // namespace vt_relay_daemon
