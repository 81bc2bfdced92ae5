// AgentInfoSyncParamsGet: the reader of a "global_agent_info_sync_to_master"
// message on the master. Item 0 is an encrypted item holding one agent
// record as JSON (the object the worker's database returned); members
// without a field are ignored, missing ones stay zero. Errors:
//   "VT_COMMON:AgentInfoSyncParamsGet:error - Failed to decode base64 data."
//      (also for a missing or non-text item, or fewer than 16 bytes),
//   "... - Failed to decrypt incoming data.",
//   "... - Failed to unmarshal incoming JSON structure.".
// Stateless; any thread.
#pragma once

#include <string_view>

#include "toolchains/base/log_fn.hpp"
#include "toolchains/base/result.hpp"
#include "vt_common/vt_common_typedef/agent_info.hpp"
#include "vt_common/vt_common_typedef/interaction.hpp"

namespace vt_common {

[[nodiscard]] toolchains::Result<vt_common_typedef::TVTAgentInfo> AgentInfoSyncParamsGet(
    const vt_common_typedef::ReceivedInteraction& data, std::string_view aes_master_key,
    const toolchains::LogFn& log);

}  // namespace vt_common
