// LaunchStateCoreThreads: the state's own long-running threads, started in
// the order of the table below, each in a thread of its own; pauses run in
// the started thread, so the launcher never waits.
//
// Launch order of the node (a feature adds its line at its place):
//   AgentRegistrationWatcherThread  all      worker after 10 s
//   AgentGroupWatcherThread         all      master after 15 s
//   LaunchIntegrityHasher           all
//   DBMasterRowQueueWriteThread     all
//   SharedConfigsIntegrityThread    all
//   AlertRolloverThread             master   (boot line logged first)
//   DBVelmorSyncAgentInfoUpdateThread  not master, after 2 s
//   DBGlobalSyncAgentInfoThread        not master, after 2 s
#include <chrono>
#include <string_view>

#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {
namespace {

using namespace std::chrono_literals;

enum class TVTCoreRoles { kAll, kMaster, kNotMaster };

struct TVTCoreThread {
  std::string_view name;  // thread name shown by the diagnostics endpoint
  TVTCoreRoles roles;
  std::chrono::milliseconds master_pause;
  std::chrono::milliseconds worker_pause;
  std::string_view boot_line;  // logged right before the start, when set
  void (TVTClusterState::*body)(std::stop_token);
};

const TVTCoreThread kCoreThreads[] = {
    {"alert-rollover", TVTCoreRoles::kMaster, 0ms, 0ms,
     "vt_cluster_state_typedef:LaunchStateCoreThreads:info - Booting rollover thread...",
     &TVTClusterState::AlertRolloverThread},
};

}  // namespace

void TVTClusterState::LaunchStateCoreThreads() {
  const bool master = IsMaster();
  for (const TVTCoreThread& thread : kCoreThreads) {
    if (thread.roles == TVTCoreRoles::kMaster && !master) continue;
    if (thread.roles == TVTCoreRoles::kNotMaster && master) continue;
    if (!thread.boot_line.empty()) Log(0, thread.boot_line);
    Threads.Start(
        std::string(thread.name),
        [this, body = thread.body](std::stop_token stop) { (this->*body)(std::move(stop)); },
        master ? thread.master_pause : thread.worker_pause);
  }
}

}  // namespace vt_cluster_state
