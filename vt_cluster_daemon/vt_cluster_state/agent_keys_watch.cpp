// The agent registration watcher: each period it refreshes the key file's
// digest under ClientKeysMux and, when the file changed, compares its
// entries with ClientKeysMap (ProcessClientKeysChange). Additions and
// removals are queued for the other nodes: on a worker for the master, on
// the master for every worker.
//
// A key file read at the wrong moment must not empty the cluster. No
// removal is reported from a file that was missing (and has just been
// created) or holds no entry while the map does; when one cycle would
// remove more than half of the entries, the removals are held and the
// digest forgotten, so the next cycle reads the file again and reports
// them only if they are still gone. Additions are never held. Lines are
// stored as the file holds them. The entry "000" (the manager) is never
// reported as removed.
#include <fmt/format.h>

#include <algorithm>

#include "toolchains/base/thread_group.hpp"
#include "vt_cluster_daemon/vt_cluster_state/client_keys_entry.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {
namespace {

using vt_common_typedef::TVTClientKeysDataWrap;

constexpr std::string_view kManagerID = "000";

struct KeysDiff {
  std::vector<std::pair<std::string, std::string>> additions;  // ID, line; file order
  std::vector<std::pair<std::string, std::string>> removals;   // ID, stored line
  bool file_has_entries = false;
};

KeysDiff DiffKeys(const RE2& re, std::string_view bytes,
                  const std::map<std::string, std::string>& known) {
  KeysDiff diff;
  std::set<std::string> in_file;
  size_t begin = 0;
  while (begin <= bytes.size()) {
    size_t end = bytes.find('\n', begin);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view line = bytes.substr(begin, end - begin);
    begin = end + 1;
    if (line.empty()) continue;
    auto entry = ParseClientKeysEntry(re, line);
    if (!entry) continue;
    diff.file_has_entries = true;
    if (!known.contains(entry->ID) && !in_file.contains(entry->ID)) {
      diff.additions.emplace_back(entry->ID, std::string(line));
    }
    in_file.insert(std::move(entry->ID));
  }
  for (const auto& [id, line] : known) {
    if (id != kManagerID && !in_file.contains(id)) diff.removals.emplace_back(id, line);
  }
  return diff;
}

}  // namespace

bool TVTClusterState::QueueClientKeysChange(toolchains::BoundedQueue<TVTClientKeysDataWrap>& queue,
                                            TVTClientKeysDataWrap item,
                                            const std::stop_token& stop) {
  return queue.push(std::move(item), stop);
}

toolchains::Status TVTClusterState::ProcessClientKeysChange(std::string_view bytes, bool recreated,
                                                            const std::stop_token& stop) {
  KeysDiff diff = DiffKeys(ReClientKeys, bytes, ClientKeysMap);
  const size_t known =
      ClientKeysMap.size() - (ClientKeysMap.contains(std::string(kManagerID)) ? 1 : 0);
  if (!diff.removals.empty()) {
    if (recreated || !diff.file_has_entries) {
      Log(0, fmt::format("TVTClusterState:ProcessClientKeysChange:warning - client.keys is new or "
                         "holds no entry; {} removals not reported",
                         diff.removals.size()));
      diff.removals.clear();
      ClientKeysRemovalsHeld.clear();
    } else if (diff.removals.size() * 2 > known) {
      bool confirmed = true;  // a loop, not a lambda: the lock analysis sees this one
      for (const auto& r : diff.removals) confirmed &= ClientKeysRemovalsHeld.contains(r.first);
      if (!confirmed) {
        Log(0, fmt::format("TVTClusterState:ProcessClientKeysChange:warning - {} of {} entries "
                           "gone from client.keys; waiting for the next cycle to confirm",
                           diff.removals.size(), known));
        ClientKeysRemovalsHeld.clear();
        for (const auto& r : diff.removals) ClientKeysRemovalsHeld.insert(r.first);
        ClientKeysMD5.clear();  // the next cycle reads the file again
        diff.removals.clear();
      } else {
        Log(0, fmt::format("TVTClusterState:ProcessClientKeysChange:warning - {} removals "
                           "confirmed by a second read of client.keys",
                           diff.removals.size()));
        ClientKeysRemovalsHeld.clear();
      }
    } else {
      ClientKeysRemovalsHeld.clear();
    }
  } else {
    ClientKeysRemovalsHeld.clear();
  }
  auto& queue = IsMaster() ? ClientKeyBroadcastQueueChan : ClientKeyWorkerSendQueueChan;
  for (auto& [id, line] : diff.additions) {
    ClientKeysMap[id] = line;
    ClientKeysRegistered(id);
    if (!QueueClientKeysChange(queue, {line, "agent_add", true, nullptr}, stop)) break;
  }
  for (auto& [id, line] : diff.removals) {
    if (!QueueClientKeysChange(queue, {line, "agent_remove", true, nullptr}, stop)) break;
    ClientKeysRemoved(line);
    ClientKeysMap.erase(id);
  }
  SaveClientKeysTombstones();
  return {};
}

void TVTClusterState::AgentRegistrationWatchCycle(const std::stop_token& stop) {
  toolchains::MutexLock lock(&ClientKeysMux);
  auto update = UpdateClientKeysMD5();
  if (!update) {
    Log(0, update.error().message());
    return;
  }
  if (!update->Changed) return;
  if (auto done = ProcessClientKeysChange(update->Bytes, update->Recreated, stop); !done) {
    Log(0, done.error().message());
  }
}

void TVTClusterState::AgentRegistrationWatcherThread(std::stop_token stop) {
  bool period_failure_logged = false;
  while (!stop.stop_requested()) {
    auto period = ClusterDataInterval(kAgentRegistrationCheckInterval);
    if (!period && !period_failure_logged) {
      Log(0, fmt::format(
                 "TVTClusterState:AgentRegistrationWatcher:error - {}; checking every {} "
                 "seconds",
                 period.error().message(),
                 std::chrono::duration_cast<std::chrono::seconds>(Timings.RegistrationCheckDefault)
                     .count()));
    }
    period_failure_logged = !period;
    AgentRegistrationWatchCycle(stop);
    const std::chrono::milliseconds wait =
        period ? std::chrono::milliseconds(*period) : Timings.RegistrationCheckDefault;
    if (!toolchains::SleepFor(stop, wait)) return;
  }
}

}  // namespace vt_cluster_state
