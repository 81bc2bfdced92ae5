// The node's way out: once ChanMainBlock fires, main stops the relay's
// service (`service vc-relayd stop`) and then the node's own service, logs
// the shutdown line and exits with status 0.
//
// Stopping the node's own unit from inside it is the one step that can
// hang: the service manager's stop waits until every process of the unit
// has ended, and the process asking is one of them. So when the node runs
// inside its unit (InServiceUnit on /proc/self/cgroup: systemd puts every
// process of a unit in a cgroup named after the unit, on either cgroup
// version) it asks for its own stop without waiting
// (`systemctl --no-block stop tevra-vc-clusterd`) and ends by itself; the
// stop then only keeps the service manager from restarting it. Anywhere
// else it runs `service tevra-vc-clusterd stop`, which returns at once when
// the unit is not running.
//
// Commands run through the given runner (Exec in the program, a fake in
// tests); their results are ignored. main's thread only.
#pragma once

#include <string>
#include <string_view>

#include "vt_cluster_daemon/vt_cluster_node/stale_sweep.hpp"

namespace vt_cluster_node {

inline constexpr std::string_view kNodeUnit = "tevra-vc-clusterd";
inline constexpr std::string_view kRelayUnit = "vc-relayd";

// True when a line of `proc_cgroup` (the text of /proc/<pid>/cgroup) puts
// the process in the cgroup of `unit`.service: its path's last element.
[[nodiscard]] bool InServiceUnit(std::string_view proc_cgroup, std::string_view unit);

// InServiceUnit for this process and the node's unit; false when the file
// cannot be read.
[[nodiscard]] bool NodeRunsInItsUnit(const std::string& proc_cgroup_path = "/proc/self/cgroup");

// Stops the relay's service, then the node's own as described above.
void StopServices(const TVTExecFn& exec, bool in_own_unit);

}  // namespace vt_cluster_node
