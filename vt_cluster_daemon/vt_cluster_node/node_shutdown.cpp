/*
 * Decides whether this process lives in the node's own unit and issues the stop commands that
 * depend on it. NodeRunsInItsUnit reads the cgroup text and InServiceUnit scans it line by line.
 * StopServices takes the answer as a flag, so its caller has to ask first.
 */
#include "vt_cluster_daemon/vt_cluster_node/node_shutdown.hpp"

#include "toolchains/file_tools/file_read.hpp"

namespace vt_cluster_node {

bool InServiceUnit(std::string_view proc_cgroup, std::string_view unit) {
  // The leading slash forces a whole path element to match: "/xtevra-vc-clusterd.service" does not
  // end in "/tevra-vc-clusterd.service".
  const std::string leaf = "/" + std::string(unit) + ".service";
  while (!proc_cgroup.empty()) {
    const size_t end = proc_cgroup.find('\n');
    std::string_view line = proc_cgroup.substr(0, end);
    // On a last line without a newline, npos + 1 would wrap to 0 and yield the same text forever.
    proc_cgroup = end == std::string_view::npos ? std::string_view() : proc_cgroup.substr(end + 1);
    // "<id>:<controllers>:<path>"; the path may itself hold ':'.
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view path = line.substr(second + 1);
    if (path.size() >= leaf.size() && path.substr(path.size() - leaf.size()) == leaf) return true;
  }
  return false;
}

bool NodeRunsInItsUnit(const std::string& proc_cgroup_path) {
  const auto text = toolchains::file_tools::FileReadBytes(proc_cgroup_path);
  return text && InServiceUnit(*text, kNodeUnit);
}

void StopServices(const TVTExecFn& exec, bool in_own_unit) {
  (void)exec(false, "service", {std::string(kRelayUnit), "stop"});
  if (in_own_unit) {
    (void)exec(false, "systemctl", {"--no-block", "stop", std::string(kNodeUnit)});
  } else {
    (void)exec(false, "service", {std::string(kNodeUnit), "stop"});
  }
}

}  // namespace vt_cluster_node
