// The agent_control and agent_groups stand-ins: what each prints for a set
// of arguments, given the agent state (agent_state.hpp). The line forms are
// those the node's patterns read (vt_constants/manager_patterns.hpp):
//
//   agent_control -l    all agents      "   ID: 001, Name: web1, IP: 10.0.0.1, Active"
//   agent_control -lc   active agents   (same form)
//     both after one header line and the manager's own line
//     "   ID: 000, Name: <manager> (server), IP: 127.0.0.1, Active/Local"
//   agent_control -f <command> -u <id> -b <argument>
//     exit 0 and "Tevra agent_control: Running active response '<command>' on: <id>"
//     when the agent exists, is "Active" and has no "fail_command"; else
//     exit 1 with the reason on standard error.
//   agent_groups -l -g <group>
//     "<n> agent(s) in group '<group>':" then "  ID: 001  Name: web1." per
//     member, or "No agent found in group '<group>'."; exit 1 for a group
//     that no agent has and the state does not list.
// A mode of the state ("fail" or "empty") for "-l", "-lc", "-f" or
// "agent_groups" makes that form exit 1 without output, or exit 0 without
// output. Unknown arguments: usage on standard error, exit 1.
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "testbed/agent_tools/agent_state.hpp"

namespace testbed {

struct TToolOutput {
  std::string out;  // standard output
  std::string err;  // standard error
  int exit_code = 0;
};

[[nodiscard]] TToolOutput RunAgentControl(const std::vector<std::string>& args,
                                          const TAgentState& state);
[[nodiscard]] TToolOutput RunAgentGroups(const std::vector<std::string>& args,
                                         const TAgentState& state);

// The whole program: finds and loads the state, runs `program`
// ("agent_control" or "agent_groups"), prints, records the call and
// returns the exit code.
int AgentToolMain(std::string_view program, int argc, char** argv);

}  // namespace testbed
