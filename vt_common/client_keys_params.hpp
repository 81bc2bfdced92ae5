// Readers and the record of the agent key messages.
//
// ClientKeysAgentInfoParams reads "agent_add", "agent_remove" and
// "client_keys_startup_response": item 0 is an encrypted item whose
// plaintext is returned as it is. It refuses a missing item 0, one that is
// not a text, and one that decodes to fewer than 16 bytes; a Base64 or a
// decryption failure is also logged with its own line (the item is shown,
// never the plaintext).
//
// ClientKeysStartupData is the plaintext of "client_keys_check", the
// worker's offer: JSON {"agent_groups":{ID:group,...},"client_keys":[line,
// ...] or null}. The reader takes the members in any order; everything else
// in the object is ignored. Bounds: the text has passed the frame limit,
// and nesting is refused beyond kMaxJsonDepth.
//
// "client_keys_digest" (worker to master, for the operator's status view)
// carries one encrypted item "<entries>:<digest>": the decimal entry count
// (at most 9 digits) and 32 lowercase hexadecimal digits; anything else is
// refused.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "toolchains/base/log_fn.hpp"
#include "toolchains/base/result.hpp"
#include "vt_common/vt_common_typedef/interaction.hpp"

namespace vt_common {

inline constexpr std::string_view kClientKeysDigestFlag = "client_keys_digest";

struct ClientKeysDigestData {
  int64_t Entries = 0;
  std::string Digest;
  bool operator==(const ClientKeysDigestData&) const = default;
};

[[nodiscard]] std::string ClientKeysDigestText(const ClientKeysDigestData& data);
[[nodiscard]] toolchains::Result<ClientKeysDigestData> ClientKeysDigestParamsGet(
    const vt_common_typedef::ReceivedInteraction& data, std::string_view aes_master_key);

struct ClientKeysStartupData {
  std::vector<std::string> ClientKeys;             // entry lines, in file order
  std::map<std::string, std::string> AgentGroups;  // agent ID -> group name
};

[[nodiscard]] toolchains::Result<std::string> ClientKeysAgentInfoParams(
    const vt_common_typedef::ReceivedInteraction& data, std::string_view aes_master_key,
    const toolchains::LogFn& log);

[[nodiscard]] toolchains::Result<ClientKeysStartupData> ClientKeysStartupParamsGet(
    const vt_common_typedef::ReceivedInteraction& data, std::string_view aes_master_key,
    const toolchains::LogFn& log);

// Compact JSON, members in the order agent_groups, client_keys; no lines
// give "client_keys":null.
[[nodiscard]] std::string MarshalClientKeysStartupData(const ClientKeysStartupData& data);

}  // namespace vt_common
