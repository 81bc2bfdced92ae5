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

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "toolchains/log_tools/logger.hpp"
#include "toolchains/process_start/cpu_cap.hpp"
#include "toolchains/process_start/root_switch.hpp"
#include "toolchains/process_start/termination_signals.hpp"
#include "vt_relay_daemon/relay_daemon.hpp"

namespace {

namespace ps = toolchains::process_start;

constexpr size_t kMaxRelayProcessors = 4;

[[nodiscard]] int ExitStatus(int status) {
  std::fflush(stdout);
  return status;
}

void Print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

int main() {
  ps::BlockTerminationSignals();
  ::signal(SIGPIPE, SIG_IGN);  // a node that goes away is an error result, not the end
  (void)ps::CapProcessors(kMaxRelayProcessors);

  // Objects below live until the process ends; none is ever destroyed.
  const vt_constants::TevraPaths paths;
  auto chan_term = std::make_shared<vt_relay_daemon_state::TVTRelayTermChan>(ps::kTermChanCapacity);
  auto chan_main_block = std::make_shared<vt_relay_daemon_state::TVTRelayMainBlockChan>();
  auto* subscription = new ps::TSignalSubscription(chan_term);
  (void)subscription;

  const auto ids = ps::SwitchToRoot();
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
