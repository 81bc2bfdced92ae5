// LaunchStateCoreThreads: the state's own long-running threads, started in
// the order of the table below, each in a thread of its own; pauses run in
// the started thread, so the launcher never waits. Pauses are members of
// the state's Timings (none when null), so tests shorten them.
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
//   GlobalAgentRecordWriteThread       master
//   BroadcastAgentDatabaseUpdatesThread  master
#include <chrono>
#include <string_view>

#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {
namespace {

enum class TVTCoreRoles { kAll, kMaster, kNotMaster };

using TVTPause = std::chrono::milliseconds TVTClusterTimings::*;

struct TVTCoreThread {
  std::string_view name;  // thread name shown by the diagnostics endpoint
  TVTCoreRoles roles;
  TVTPause master_pause;
  TVTPause worker_pause;
  std::string_view boot_line;  // logged right before the start, when set
  void (TVTClusterState::*body)(std::stop_token);
};

const TVTCoreThread kCoreThreads[] = {
    // Agent keys sync.
    {"agent-registration-watcher", TVTCoreRoles::kAll, nullptr,
     &TVTClusterTimings::RegistrationWatcherWorkerStart, "",
     &TVTClusterState::AgentRegistrationWatcherThread},
    {"group-watcher", TVTCoreRoles::kMaster, &TVTClusterTimings::GroupWatcherStart, nullptr, "",
     &TVTClusterState::AgentGroupWatcherThread},
    {"integrity-hasher", TVTCoreRoles::kAll, nullptr, nullptr, "",
     &TVTClusterState::LaunchIntegrityHasher},
    {"row-writer", TVTCoreRoles::kAll, nullptr, nullptr, "",
     &TVTClusterState::DBMasterRowQueueWriteThread},
    {"shared-configs", TVTCoreRoles::kAll, nullptr, nullptr, "",
     &TVTClusterState::SharedConfigsIntegrityThread},
    {"alert-rollover", TVTCoreRoles::kMaster, nullptr, nullptr,
     "vt_cluster_state_typedef:LaunchStateCoreThreads:info - Booting rollover thread...",
     &TVTClusterState::AlertRolloverThread},
    {"inventory-scan", TVTCoreRoles::kNotMaster, nullptr,
     &TVTClusterTimings::WorkerDatabaseThreadsStart, "",
     &TVTClusterState::DBVelmorSyncAgentInfoUpdateThread},
    {"global-records", TVTCoreRoles::kNotMaster, nullptr,
     &TVTClusterTimings::WorkerDatabaseThreadsStart, "",
     &TVTClusterState::DBGlobalSyncAgentInfoThread},
    {"record-writer", TVTCoreRoles::kMaster, nullptr, nullptr, "",
     &TVTClusterState::GlobalAgentRecordWriteThread},
    {"row-forwarder", TVTCoreRoles::kMaster, nullptr, nullptr, "",
     &TVTClusterState::BroadcastAgentDatabaseUpdatesThread},
};

std::chrono::milliseconds PauseOf(const TVTClusterTimings& timings, TVTPause pause) {
  return pause == nullptr ? std::chrono::milliseconds(0) : timings.*pause;
}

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
        PauseOf(Timings, master ? thread.master_pause : thread.worker_pause));
  }
}

}  // namespace vt_cluster_state
