// The master's group watcher: every agent_registration_check_sec seconds it
// reads the group table and sends the agents whose group changed to every
// worker. The first successful cycle after a start only learns the table.
//
// A read that fails, or that comes back empty after a table that was not,
// skips the cycle and keeps the previous map: an empty read (an over-long
// reply is taken as empty text) would otherwise clear every group on every
// worker. The change is found at the next good read.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>

#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {
namespace {

constexpr std::string_view kPrefix = "TVTClusterState:AgentGroupWatcherThread:";

// The IDs whose group differs between the two maps, logged one by one:
// current IDs in map order (changed or new), then the removed ones.
std::vector<std::string> GroupChanges(const TVTAgentGroupMap& previous,
                                      const TVTAgentGroupMap& current,
                                      const toolchains::LogFn& log) {
  std::vector<std::string> changed;
  for (const auto& [id, name] : current) {
    const auto it = previous.find(id);
    if (it != previous.end() && it->second == name) continue;
    const std::string& old = it == previous.end() ? "" : it->second;
    log(0,
        fmt::format("{}info - Agent {} group changed from '{}' to '{}'", kPrefix, id, old, name));
    changed.push_back(id);
  }
  for (const auto& [id, name] : previous) {
    if (current.contains(id)) continue;
    log(0, fmt::format("{}info - Agent {} was removed", kPrefix, id));
    changed.push_back(id);
  }
  return changed;
}

}  // namespace

void TVTClusterState::AgentGroupWatchCycle(TVTAgentGroupWatch& watch) {
  auto current = AgentGroupTableRead();
  if (!current) {
    Log(0, fmt::format("{}error - Failed to query global database: {}", kPrefix,
                       current.error().message()));
    return;
  }
  if (current->empty() && !watch.Previous.empty()) {
    Log(0, fmt::format("{}warning - Group table read came back empty after {} agents; skipping "
                       "this cycle",
                       kPrefix, watch.Previous.size()));
    return;
  }
  const auto changed = GroupChanges(watch.Previous, *current, Log);
  if (!changed.empty()) {
    if (watch.FirstCycle) {
      Log(0, fmt::format("{}info - Skipping initial group broadcast on first iteration", kPrefix));
    } else {
      Log(0, fmt::format("{}info - Broadcasting group changes for agents: [{}]", kPrefix,
                         fmt::join(changed, " ")));
      BroadcastAgentGroupChanges(changed, *current);
    }
  }
  watch.Previous = std::move(*current);
  watch.FirstCycle = false;
}

void TVTClusterState::AgentGroupWatcherThread(std::stop_token stop) {
  if (!IsMaster()) {
    Log(0, fmt::format("{}info - Skipping group watcher thread on non-master node", kPrefix));
    return;
  }
  std::chrono::seconds interval =
      std::chrono::duration_cast<std::chrono::seconds>(Timings.PeriodFloor);
  TVTAgentGroupWatch watch;
  do {
    if (auto period = ClusterDataInterval(kAgentRegistrationCheckInterval)) interval = *period;
    try {
      AgentGroupWatchCycle(watch);
    } catch (const std::exception& e) {
      Log(0, fmt::format("{}panic - Recovered from panic in main loop: {}", kPrefix, e.what()));
    }
  } while (SleepFor(stop, interval));
}

}  // namespace vt_cluster_state
