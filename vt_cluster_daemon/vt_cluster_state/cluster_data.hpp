// Reading members of the cluster data (the JSON object of cluster.json):
// helpers shared by the loaders and the periodic threads that take their
// periods from it. Pure functions of the given value; the caller holds
// ClusterDataMux when the value is the state's ClusterData.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "toolchains/base/result.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state_types.hpp"

namespace vt_cluster_state {

// The member at `path` (object members, from the top), or null when a step
// is missing or not an object.
[[nodiscard]] const nlohmann::json* ClusterDataMember(const nlohmann::json& data,
                                                      const std::vector<std::string_view>& path);

// The member as whole seconds: a number times the interval's unit, the
// fraction dropped (negative values give 0). Error when it is missing or
// not a number.
[[nodiscard]] toolchains::Result<std::chrono::seconds> ClusterDataSeconds(
    const nlohmann::json& data, const TVTClusterInterval& interval);

// The node cannot run without the three periods that have no default
// (kAgentRegistrationCheckInterval, kRecalculateIntegrityListInterval,
// kSyncIntegrityFilesInterval): the first one that is missing or not a
// number gives the error.
[[nodiscard]] toolchains::Status CheckRequiredClusterNumbers(const nlohmann::json& data);

// "intervals.master.recalculate_integrity_list_min" style name of a path.
[[nodiscard]] std::string ClusterDataPathText(const std::vector<std::string_view>& path);

}  // namespace vt_cluster_state
