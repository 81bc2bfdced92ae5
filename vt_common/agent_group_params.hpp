// Agent groups as the cluster moves them: the group table the database
// daemon returns, the "agent_group_updates" payload and its reader, and the
// check a group name passes before it becomes a file's content and the
// manager's directory name.
//
// Group map: agent ID (three digits or more, leading zeros, as
// FormatAgentID prints it) -> group name; an empty name means no group.
//
// ParseAgentGroupTable reads the reply of
//   SELECT "id", "group" FROM agent;
// in either form the daemon gives: a JSON list of objects (member "id" a
// text or a number, member "group" a text, anything else the empty name;
// an object whose id is neither is skipped), or else lines "001|web" (a line
// without "|" gives the empty name; empty lines are skipped). IDs that do
// not normalise, and the manager's own "000", are left out.
//
// Payload: {"agent_group_updates":{"001":"web",...}} sealed into item 0.
// Stateless; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "toolchains/base/log_fn.hpp"
#include "toolchains/base/result.hpp"
#include "vt_common/vt_common_typedef/interaction.hpp"

namespace vt_common {

using TVTGroupMap = std::map<std::string, std::string>;

// Longest group name taken from a peer (a file name's limit).
inline constexpr size_t kMaxGroupNameBytes = 255;

[[nodiscard]] TVTGroupMap ParseAgentGroupTable(std::string_view text);

// Refuses a name longer than kMaxGroupNameBytes, holding "/", NUL or another
// control character, or equal to "." or "..". The empty name is accepted
// (it clears a group).
[[nodiscard]] toolchains::Status AgentGroupNameCheck(std::string_view name);

// The payload's JSON text (bad UTF-8 replaced, never fails).
[[nodiscard]] std::string AgentGroupUpdatesJson(const TVTGroupMap& updates);

// Reads the map from item 0. Errors: "vt_common:AgentGroupUpdatesParamsGet:
// error - <reason>" for a missing item, bad Base64, a short item or a failed
// decryption, "... - Failed to unmarshal group updates data: <reason>" for
// JSON that is not the payload (non-text names included).
[[nodiscard]] toolchains::Result<TVTGroupMap> AgentGroupUpdatesParamsGet(
    const vt_common_typedef::ReceivedInteraction& data, std::string_view aes_master_key,
    const toolchains::LogFn& log);

}  // namespace vt_common
