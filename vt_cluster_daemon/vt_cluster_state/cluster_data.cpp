// The cluster data file cluster.json: loading at start and on reload, and
// the periods the node's threads read from it.
//
// A reload keeps top-level members that the new file lacks and replaces
// those it has. No period is shorter than Timings.PeriodFloor (1 s): a
// value that comes out shorter (0, negative, a fraction of a second) would
// make its thread spin, so it is raised to the floor and logged once per
// member for the life of the state. A file without one of the three periods that have no
// default is refused as a whole (the node does not start; a reload leaves
// the data as it was), so no thread ever runs without its period.
#include "vt_cluster_daemon/vt_cluster_state/cluster_data.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>

#include "toolchains/file_tools/file_read.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_common/vt_common_typedef/peer_json.hpp"

namespace vt_cluster_state {
namespace {

constexpr std::string_view kItemsTag = "vt_cluster_state:_init_cluster_items:error - ";
// Longest period honoured; larger numbers mean "practically never".
constexpr double kMaxSeconds = 100.0 * 365 * 24 * 3600;

}  // namespace

const nlohmann::json* ClusterDataMember(const nlohmann::json& data,
                                        const std::vector<std::string_view>& path) {
  const nlohmann::json* node = &data;
  for (const std::string_view key : path) {
    if (!node->is_object()) return nullptr;
    const auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

std::string ClusterDataPathText(const std::vector<std::string_view>& path) {
  return fmt::format("{}", fmt::join(path, "."));
}

toolchains::Result<std::chrono::seconds> ClusterDataSeconds(const nlohmann::json& data,
                                                            const TVTClusterInterval& interval) {
  const nlohmann::json* member = ClusterDataMember(data, interval.Path);
  if (member == nullptr || !member->is_number()) {
    return toolchains::Fail(
        fmt::format("cluster.json holds no number at {}", ClusterDataPathText(interval.Path)));
  }
  const double seconds = std::clamp(member->get<double>() * interval.UnitSeconds, 0.0, kMaxSeconds);
  return std::chrono::seconds(static_cast<long long>(std::trunc(seconds)));
}

toolchains::Status CheckRequiredClusterNumbers(const nlohmann::json& data) {
  for (const TVTClusterInterval* interval :
       {&kAgentRegistrationCheckInterval, &kRecalculateIntegrityListInterval,
        &kSyncIntegrityFilesInterval}) {
    if (auto seconds = ClusterDataSeconds(data, *interval); !seconds) {
      return toolchains::Fail(std::string(kItemsTag) + seconds.error().message());
    }
  }
  return {};
}

toolchains::Status TVTClusterState::InitClusterData() {
  const std::string path = Paths.ClusterJson();
  auto bytes = toolchains::file_tools::FileReadBytes(path);
  if (!bytes) return toolchains::Fail(fmt::format("{}Failed to read file {}", kItemsTag, path));
  auto parsed = vt_common_typedef::ParsePeerJson(*bytes);
  if (!parsed)
    return toolchains::Fail(fmt::format("{}Failed to unmarshal cluster.json", kItemsTag));
  const nlohmann::json& decoded = *parsed;
  if (!decoded.is_null() && !decoded.is_object()) {
    return toolchains::Fail(fmt::format("{}Failed to unmarshal cluster.json", kItemsTag));
  }
  // A JSON null empties the data; an object merges into it member by member.
  nlohmann::json merged = decoded.is_null() ? nlohmann::json::object() : ClusterData;
  if (!merged.is_object()) merged = nlohmann::json::object();
  if (decoded.is_object()) {
    for (auto& [key, value] : decoded.items()) merged[key] = std::move(value);
  }
  if (auto status = CheckRequiredClusterNumbers(merged); !status) return status;
  ClusterData = std::move(merged);

  auto digest = Hasher.Hash(*bytes, "md5");
  if (!digest) {
    return toolchains::Fail(fmt::format(
        "vt_cluster_state_typedef:TVTClusterState:LaunchIntegrityHasher:InitClusterOptionsData:"
        "error - Failed to calculate md5 hash of file {}",
        path));
  }
  ClusterDataMD5 = std::move(*digest);
  return {};
}

std::chrono::seconds TVTClusterState::FloorPeriod(std::chrono::seconds period,
                                                  const std::vector<std::string_view>& path) {
  if (period >= Timings.PeriodFloor) return period;
  std::string name = ClusterDataPathText(path);
  if (!ClusterDataFloorLogged.contains(name)) {
    Log(0, fmt::format("TVTClusterState:ClusterDataInterval:warning - cluster.json sets a period "
                       "below 1 second at {}",
                       name));
    ClusterDataFloorLogged.insert(std::move(name));
  }
  return Timings.PeriodFloor;
}

toolchains::Result<std::chrono::seconds> TVTClusterState::ClusterDataInterval(
    const TVTClusterInterval& interval) {
  toolchains::MutexLock lock(&ClusterDataMux);
  auto seconds = ClusterDataSeconds(ClusterData, interval);
  if (!seconds) return seconds;
  return FloorPeriod(*seconds, interval.Path);
}

std::chrono::seconds TVTClusterState::sharedConfigsSyncInterval() {
  const std::string_view role = IsWorker() ? "worker" : "master";
  const std::vector<std::string_view> path = {"intervals", role, "sync_shared_configs_sec"};
  toolchains::MutexLock lock(&ClusterDataMux);
  const nlohmann::json* member = ClusterDataMember(ClusterData, path);
  if (member == nullptr || !member->is_number() || !(member->get<double>() > 0)) {
    return std::chrono::duration_cast<std::chrono::seconds>(Timings.SharedConfigsSyncDefault);
  }
  const double seconds = std::min(member->get<double>(), kMaxSeconds);
  return FloorPeriod(std::chrono::seconds(static_cast<long long>(std::trunc(seconds))), path);
}

}  // namespace vt_cluster_state
