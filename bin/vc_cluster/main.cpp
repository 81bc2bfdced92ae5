// vc-cluster: the cluster node daemon. No arguments, no environment; every
// path hangs off /var/tevra.
//
// Start-up, in order (the first failure ends the process with the status
// given beside it): termination signals blocked in every thread and the
// processor cap of 6 put into effect as processor affinity (both first, so
// that every thread inherits them); the diagnostics endpoint on
// 127.0.0.1:6060 (a taken port is ignored; its /health says "starting"
// until the roles have started, and its /metrics show the role's own
// figures only from then); ChanTerm subscribed to SIGINT
// and SIGTERM; the stale-instance sweep; the switch to root (0); the log
// (0); the legacy configuration check (0); Init of the state (0 when the
// cluster is disabled, else 1); the state's threads; the listener and, on a
// worker, the link (1). Then the node parks until the first value on
// ChanMainBlock, stops the relay's service and its own (without waiting on
// itself when it runs in its unit: node_shutdown.hpp), and exits with 0.
//
// Threads are never joined: the process ends with _Exit once its last line
// is written (the log writes without buffering; standard output is flushed).
#include <re2/re2.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bin/vc_cluster/cluster_roles.hpp"
#include "toolchains/log_tools/logger.hpp"
#include "toolchains/os_exec/exec.hpp"
#include "toolchains/process_start/cpu_cap.hpp"
#include "toolchains/process_start/termination_signals.hpp"
#include "vt_cluster_daemon/vt_cluster_node/diagnostics_server.hpp"
#include "vt_cluster_daemon/vt_cluster_node/node_shutdown.hpp"
#include "vt_cluster_daemon/vt_cluster_node/root_switch.hpp"
#include "vt_cluster_daemon/vt_cluster_node/stale_sweep.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace {

namespace ps = toolchains::process_start;
using vt_cluster_state::TVTClusterState;

constexpr size_t kMaxNodeProcessors = 6;

[[noreturn]] void Exit(int status) {
  std::fflush(stdout);
  std::_Exit(status);
}

void Print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
}

void Shutdown(const toolchains::LogFn& log, toolchains::log_tools::TLogger& logger) {
  vt_cluster_node::StopServices(toolchains::os_exec::Exec, vt_cluster_node::NodeRunsInItsUnit());
  log(0, "vc-cluster:Succesfully shutdown cluster node...");
  logger.Close();
}

// The role is read only once the roles have started: Init fills the
// configuration before that, and the diagnostics thread runs from the start.
vt_cluster_node::TVTNodeRole Role(const TVTClusterState& state) {
  if (!state.Metrics.RolesStarted.load(std::memory_order_acquire)) {
    return vt_cluster_node::TVTNodeRole::kUnknown;
  }
  return state.IsWorker() ? vt_cluster_node::TVTNodeRole::kWorker
                          : vt_cluster_node::TVTNodeRole::kMaster;
}

vt_cluster_node::TVTDiagnosticsPages DiagnosticsPages(const TVTClusterState& state) {
  return {
      .Metrics =
          [&state] {
            return vt_cluster_node::MetricsText({.Metrics = state.Metrics,
                                                 .Queues = state.QueueDepths(),
                                                 .Role = Role(state),
                                                 .Now = std::chrono::system_clock::now()});
          },
      .Health = [&state] { return vt_cluster_node::HealthVerdict(state.Metrics, Role(state)); },
  };
}

}  // namespace

int main() {
  ps::BlockTerminationSignals();
  ::signal(SIGPIPE, SIG_IGN);  // a peer that goes away is an error result, not the end
  (void)ps::CapProcessors(kMaxNodeProcessors);

  // Objects below live until the process ends; none is ever destroyed.
  const vt_constants::TevraPaths paths;
  auto* state = new TVTClusterState([](int, std::string_view) {}, paths);
  auto* diagnostics = new vt_cluster_node::TVTDiagnosticsServer(
      [state] { return state->QueueDepths(); }, DiagnosticsPages(*state));
  (void)diagnostics->Start("127.0.0.1", 6060);

  const RE2 legacy_config_pattern(".*<cluster>");
  auto chan_term =
      std::make_shared<vt_cluster_state::TVTTermChan>(vt_cluster_state::kChanTermCapacity);
  auto chan_main_block = std::make_shared<vt_cluster_state::TVTMainBlockChan>();
  auto* subscription = new ps::TSignalSubscription(chan_term);
  (void)subscription;

  vt_cluster_node::SweepStaleInstances(toolchains::os_exec::Exec, ::getpid(), paths.DataDir());

  const auto ids = vt_cluster_node::InitUsersGroups();
  if (!ids) {
    Print("vc-cluster:error - Failed to initialize UID and GID");
    Print(ids.error().message());
    Exit(0);
  }
  auto logger = toolchains::log_tools::LogOpen(paths.ClusterLog(), ids->Uid, ids->Gid);
  if (!logger) {
    Print("vc-cluster:error - Failed to open log");
    Exit(0);
  }
  const toolchains::LogFn log = (*logger)->LogCallback();

  if (auto legacy = state->LegacyConfigCheck(legacy_config_pattern); !legacy) {
    log(0, legacy.error().message());
    Exit(0);
  }
  if (!state->Init(log, chan_term, chan_main_block)) {
    if (state->Config.ClusterSection().Disabled == "yes") {
      log(0, "vc-cluster:info - Cluster is disabled in configuration. Exiting...");
      Exit(0);
    }
    log(0, "vc-cluster:Failed to initalize Velmor tevra cluster state.");
    Exit(1);
  }
  state->LaunchStateCoreThreads();
  if (auto roles = vc_cluster::StartClusterRoles(*state, log); !roles) Exit(1);
  state->Metrics.RolesStarted.store(true, std::memory_order_release);

  log(0, "vc-cluster:Succesfully started cluster node...");
  (void)chan_main_block->Wait();
  Shutdown(log, **logger);
  Exit(0);
}
