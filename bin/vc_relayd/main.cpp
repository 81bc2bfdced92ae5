// vc-relayd: the relay daemon of a worker node. No arguments, no
// environment; every path hangs off /var/tevra.
//
// Start-up, in order: termination signals blocked in every thread and the
// processor cap of 4 put into effect as processor affinity (both first, so
// that every thread inherits them); ChanTerm subscribed to SIGINT and
// SIGTERM; the switch to user and group root (a failure is printed on
// standard output: status 0); the log, owned by the ids read back (a
// failure is printed: status 0). The rest, the run and its exit status are
// TVTRelayDaemon's (vt_relay_daemon/relay_daemon.hpp).
//
// Threads are never joined: the process ends with _Exit once its last line
// is written (the log writes without buffering; standard output is flushed).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "toolchains/log_tools/logger.hpp"
#include "vt_cluster_daemon/vt_cluster_node/cpu_cap.hpp"
#include "vt_cluster_daemon/vt_cluster_node/root_switch.hpp"
#include "vt_cluster_daemon/vt_cluster_state/signal_listener.hpp"
#include "vt_relay_daemon/relay_daemon.hpp"

namespace {

constexpr size_t kMaxRelayProcessors = 4;

[[nodiscard]] int ExitStatus(int status) {
  std::fflush(stdout);
  return status;
}

void Print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
}

// The switch to root; on success the process's real user and group ids.
toolchains::Result<vt_cluster_node::TVTUserAndGroup> InitUsersGroups() {
  auto root = vt_cluster_node::FindUserAndGroup("root", "root");
  if (!root) return std::unexpected(root.error());
  if (auto status = vt_cluster_node::SwitchToUserAndGroup(*root); !status) {
    return std::unexpected(status.error());
  }
  return vt_cluster_node::TVTUserAndGroup{.Uid = ::getuid(), .Gid = ::getgid()};
}

}  // namespace

int main() {
  vt_cluster_state::BlockTerminationSignals();
  ::signal(SIGPIPE, SIG_IGN);  // a node that goes away is an error result, not the end
  (void)vt_cluster_node::CapProcessors(kMaxRelayProcessors);

  // Objects below live until the process ends; none is ever destroyed.
  const vt_constants::TevraPaths paths;
  auto chan_term = std::make_shared<vt_relay_daemon_state::TVTRelayTermChan>(
      vt_cluster_state::kChanTermCapacity);
  auto chan_main_block = std::make_shared<vt_relay_daemon_state::TVTRelayMainBlockChan>();
  auto* subscription = new vt_cluster_state::TVTSignalSubscription(chan_term);
  (void)subscription;

  const auto ids = InitUsersGroups();
  if (!ids) {
    Print("vc-relayd:error - Failed to initialize UID and GID");
    Print("vc-relayd:_init_users_groups:error - " + ids.error().message());
    std::_Exit(ExitStatus(0));
  }
  auto logger = toolchains::log_tools::LogOpen(paths.RelayLog(), ids->Uid, ids->Gid);
  if (!logger) {
    Print("vc-relayd:error - Failed to open log");
    std::_Exit(ExitStatus(0));
  }
  auto* daemon = new vt_relay_daemon::TVTRelayDaemon((*logger)->LogCallback(), paths);
  const int status = daemon->Run(chan_term, chan_main_block);
  (*logger)->Close();
  std::_Exit(ExitStatus(status));
}
