// The state file behind the agent_control and agent_groups stand-ins (test
// and demo equipment, never installed with the product). Tests and test
// hosts edit it; the programs only read it. Format (README.md):
//   {"manager": "node-1",                        optional, default "manager"
//    "agents": [{"id": "001", "name": "web1", "ip": "10.0.0.1",
//                "state": "Active", "groups": ["web"],
//                "fail_command": false}],         optional, default false
//    "groups": ["web", "db"],                     optional: groups without members
//    "modes": {"-l": "fail"|"empty", "-lc": ..., "-f": ..., "agent_groups": ...}}
// Where the programs find it: the environment variable
// VT_TESTBED_AGENT_STATE, else <program dir>/../testbed-state/agents.json.
// Every run appends one JSON line to calls.jsonl beside the state file.
// Stateless functions; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "toolchains/base/result.hpp"

namespace testbed {

inline constexpr const char* kAgentStateEnv = "VT_TESTBED_AGENT_STATE";

struct TAgent {
  std::string id, name, ip, state;
  std::vector<std::string> groups;
  bool fail_command = false;
};

struct TAgentState {
  std::string manager = "manager";
  std::vector<TAgent> agents;
  std::vector<std::string> groups;
  std::map<std::string, std::string, std::less<>> modes;
};

[[nodiscard]] toolchains::Result<TAgentState> LoadAgentState(const std::string& path);

// The state file's path for a program started as `argv0` (see above).
[[nodiscard]] std::string AgentStatePath(std::string_view argv0);

// Appends {"program","args","exit","time"} as one line to calls.jsonl in
// the state file's directory, under an exclusive lock so concurrent runs
// never interleave their lines.
[[nodiscard]] toolchains::Status AppendCall(const std::string& state_path, std::string_view program,
                                            const std::vector<std::string>& args, int exit_code);

}  // namespace testbed
