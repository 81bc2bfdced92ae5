/*
 * Opens item 0 of a message and fills an agent record from its JSON, replacing the inner error of
 * each failing step with a fixed text.
 */
#include "vt_common/agent_info_params.hpp"

#include "toolchains/base/base64.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/vt_common_typedef/peer_json.hpp"
#include "vt_common/vt_common_typedef/record_json.hpp"

namespace vt_common {

toolchains::Result<vt_common_typedef::TVTAgentInfo> AgentInfoSyncParamsGet(
    const vt_common_typedef::ReceivedInteraction& data, std::string_view aes_master_key,
    const toolchains::LogFn& /*log*/) {
  constexpr std::string_view kPrefix = "VT_COMMON:AgentInfoSyncParamsGet:error - ";
  const auto fail = [&](std::string_view text) {
    return toolchains::Fail(std::string(kPrefix) + std::string(text));
  };
  if (!data.ItemIsText(0)) return fail("Failed to decode base64 data.");
  const std::string& item = (*data.interaction.Data)[0];
  // Decoded here only to choose the error text. ReadEncryptedItem takes the encoded item itself,
  // and any failure it returns is reported as a decryption failure.
  auto decoded = toolchains::base64::Decode(item);
  if (!decoded || decoded->size() < 16) return fail("Failed to decode base64 data.");
  auto plain = ReadEncryptedItem(aes_master_key, item);
  if (!plain) return fail("Failed to decrypt incoming data.");
  auto parsed = vt_common_typedef::ParsePeerJson(*plain);
  vt_common_typedef::TVTAgentInfo info;
  // The order matters: `parsed` is dereferenced only once it holds a value.
  if (!parsed || !vt_common_typedef::FromJson(*parsed, info)) {
    return fail("Failed to unmarshal incoming JSON structure.");
  }
  return info;
}

}  // namespace vt_common
