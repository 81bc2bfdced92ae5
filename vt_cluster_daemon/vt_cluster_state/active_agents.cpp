// ActiveAgentTableGet: the IDs of the agents that agent_control -l lists
// as active on this node, as printed (three digits). The run is killed
// after Timings.ActiveAgentListLimit. Lines of other states or forms are
// skipped; an empty set is not an error.
#include "toolchains/os_exec/exec.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {

toolchains::Result<std::set<std::string>> TVTClusterState::ActiveAgentTableGet() {
  const auto run = toolchains::os_exec::ExecWithTimeLimit(Paths.AgentControl(), {"-l"},
                                                          Timings.ActiveAgentListLimit);
  if (run.ExitCode != 0 || !run.Err_s.empty()) {  // a failed start, exit or time-out
    return toolchains::Fail(
        "TVTClusterState:ActiveAgentTableGet:error - Failed to execute "
        "/var/tevra/bin/agent_control");
  }
  if (run.Out_s.empty()) {
    return toolchains::Fail(
        "TVTClusterState:ActiveAgentTableGet:error - agent_control returned no data.");
  }
  std::set<std::string> ids;
  for (const std::string& line : run.Out_s) {
    std::string id;
    if (RE2::PartialMatch(line, ReActiveAgent, &id)) ids.insert(std::move(id));
  }
  return ids;
}

}  // namespace vt_cluster_state
