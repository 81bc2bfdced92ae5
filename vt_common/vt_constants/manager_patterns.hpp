// Regular expressions (RE2 syntax) that match what the manager's programs
// and daemons write: key-file entries, registration daemon replies, and the
// agent lines printed by agent_control and agent_groups. The node compiles
// them once; the test bed's stand-ins are checked against the same texts.
#pragma once

#include <string_view>

namespace vt_constants {

// One entry of client.keys: ID, name, address (dotted IPv4 or "any"), key.
// Searched unanchored; a field is the line with every match replaced by one
// group, so text in front of the match prefixes every field.
inline constexpr std::string_view kClientKeysPattern =
    R"(([0-9]+)\s(.*)\s([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}|any)\s(.*))";

// The error code of a registration daemon reply: the digits after the first
// {"error": in the reply.
inline constexpr std::string_view kAuthErrorPattern = R"(\{"error":([0-9]+))";

// An active agent line of `agent_control -l`; group 1 is the agent ID.
inline constexpr std::string_view kActiveAgentPattern =
    R"(^\s+ID:\s+([0-9]+),\s+Name:\s+[a-zA-Z-_\.0-9() ]+,\s+IP:\s+[a-zA-Z0-9.]+,\s+Active$)";

// An agent line of `agent_control -lc`; the ID is the line with every match
// replaced by group 1, the state the line with every match replaced by
// group 2 (an agent is active when that is exactly "Active").
inline constexpr std::string_view kListedAgentPattern =
    R"(.*ID:\s+([0-9]+),\s+Name:\s+[a-zA-Z0-9\.\_\-]+,\s+IP:\s+.*,\s+(Active|Disconnected))";

// A member line of `agent_groups -l -g <group>`; the member's ID is the line
// with every match replaced by group 1.
inline constexpr std::string_view kGroupMemberPattern = R"(.*ID:\s+([0-9]+)\s+Name:\s+(.*)\.)";

}  // namespace vt_constants
