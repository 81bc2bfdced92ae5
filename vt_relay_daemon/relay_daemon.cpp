/*
 * Wires the relay state, the node client and the unix socket server together and holds the calling
 * thread until the main block channel is set. The client and the server both work on the one state
 * built in the constructor; it is declared before them, so it is destroyed after them. An early
 * return leaves running whatever was started by then, and Stop ends it.
 */
#include "vt_relay_daemon/relay_daemon.hpp"

#include <unistd.h>

#include <string>

#include "toolchains/file_tools/file_write.hpp"

namespace vt_relay_daemon {
namespace {

constexpr unsigned kPidFileMode = 0644;

}  // namespace

TVTRelayDaemon::TVTRelayDaemon(toolchains::LogFn log, vt_constants::TevraPaths paths,
                               vt_relay_daemon_state::TVTRelayOpts opts)
    : log_(std::move(log)),
      state_(std::make_unique<vt_relay_daemon_state::TVTRelayState>(std::move(paths),
                                                                    std::move(opts))) {}

TVTRelayDaemon::~TVTRelayDaemon() { Stop(); }

int TVTRelayDaemon::Run(
    std::shared_ptr<vt_relay_daemon_state::TVTRelayTermChan> chan_term,
    std::shared_ptr<vt_relay_daemon_state::TVTRelayMainBlockChan> chan_main_block) {
  // chan_main_block is copied, not moved, because Run itself waits on it at the end.
  if (auto init = state_->Init(log_, std::move(chan_term), chan_main_block); !init) {
    log_(0, "vc-relayd:error - Failed to init relayd state");
    log_(0, init.error().message());
    return 1;
  }
  if (!state_->IsWorker()) {
    log_(0, "vc-relayd:info - Master node detected, aborting boot operation.");
    return 0;
  }
  client_ = std::make_unique<vt_relay_net_client::TVTRelayNetClient>(*state_, log_);
  client_->Start();

  auto server = vt_relay_unix_socket_server::TVTRelayUnixSocketServer::Init(*state_, log_);
  if (!server) {
    log_(0, "vc-relayd:error - Failed to initialize unix socket server");
    log_(0, server.error().message());
    return 1;
  }
  server_ = std::move(*server);
  server_->Launch();

  const std::string pid = std::to_string(::getpid());
  if (!toolchains::file_tools::FileWriteBytesNoBackup(pid, state_->Paths.RelayPidFile(),
                                                      kPidFileMode)) {
    log_(0, "vc-relayd:error - Failed to write vc-relayd.pid file");
    return 1;
  }
  // From here only the main block channel ends the run. The value it carries is ignored, so a
  // signal and a lost node both give status 0.
  log_(0, "vc-relayd:Succesfully started relay daemon...");
  (void)chan_main_block->Wait();
  ::unlink(state_->Paths.RelaySocket().c_str());
  log_(0, "vc-relayd:Succesfully shutdown relay daemon...");
  return 0;
}

// After an early return from Run, server_ or client_ may still be null, while state_ exists from
// construction on.
void TVTRelayDaemon::Stop() {
  state_->Stop();  // first: wakes a receive loop waiting for queue room
  if (server_) server_->Stop();
  if (client_) client_->Stop();
}

}  // namespace vt_relay_daemon
