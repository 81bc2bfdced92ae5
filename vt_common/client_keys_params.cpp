/*
 * Opens the encrypted item 0 of the agent key messages and checks what the plaintext holds. Each
 * reader first takes the item through SealedItem, then decodes and decrypts it, and returns either
 * the raw plaintext, the parsed startup JSON or the parsed digest text.
 * MarshalClientKeysStartupData and ClientKeysDigestText write the plaintext forms that the
 * matching readers accept; sealing is left to the caller. Nothing is kept between calls.
 */
#include "vt_common/client_keys_params.hpp"

#include <nlohmann/json.hpp>

#include "toolchains/base/base64.hpp"
#include "toolchains/crypt/aes_cfb.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/vt_common_typedef/peer_json.hpp"

namespace vt_common {
namespace {

namespace crypt = toolchains::crypt;

// Item 0 as a text that decodes to at least a salt, or an error.
toolchains::Result<std::string_view> SealedItem(
    const vt_common_typedef::ReceivedInteraction& data) {
  // Only the item's type is checked here; decoding and the length check are left to the callers.
  // The returned view points into the message, so it must not outlive data.
  if (!data.ItemIsText(0)) return toolchains::Fail("agent keys: item 0 missing or not a text");
  return std::string_view((*data.interaction.Data)[0]);
}

}  // namespace

toolchains::Result<std::string> ClientKeysAgentInfoParams(
    const vt_common_typedef::ReceivedInteraction& data, std::string_view aes_master_key,
    const toolchains::LogFn& log) {
  auto item = SealedItem(data);
  if (!item) return std::unexpected(item.error());
  // These are the steps of ReadEncryptedItem, taken one at a time so that a decoding failure and a
  // decryption failure each get their own log line.
  auto sealed = toolchains::base64::Decode(*item, toolchains::base64::Alphabet::kStandard);
  if (!sealed) {
    log(0, "VT_COMMON:ClientKeysAgentInfoParams:error - Failed to decode base64 data: " +
               std::string(*item));
    return std::unexpected(sealed.error());
  }
  // The split below needs a whole salt: substr throws when its start lies past the end. An item
  // holding just the salt passes here and is left to the decryption to refuse.
  if (sealed->size() < crypt::kSaltSize) return toolchains::Fail("encrypted item too short");
  const std::string_view view(*sealed);
  auto plain = crypt::AESDecryptBytes(aes_master_key, view.substr(0, crypt::kSaltSize),
                                      view.substr(crypt::kSaltSize));
  if (!plain) {
    log(0, "VT_COMMON:ClientKeysAgentInfoParams:error - Failed to decrypt AES data");
    return std::unexpected(plain.error());
  }
  return plain;
}

toolchains::Result<ClientKeysStartupData> ClientKeysStartupParamsGet(
    const vt_common_typedef::ReceivedInteraction& data, std::string_view aes_master_key,
    const toolchains::LogFn& /*log*/) {
  auto item = SealedItem(data);
  if (!item) return std::unexpected(item.error());
  auto plain = ReadEncryptedItem(aes_master_key, *item);
  if (!plain) {
    return toolchains::Fail("vt_common:ClientKeysStartupParamsGet:error - " +
                            plain.error().message());
  }
  constexpr std::string_view kJsonFailed =
      "vt_common:ClientKeysStartupParamsGet:error - Failed to unmarshal startup data: ";
  // A wrong key does not make the decryption fail, so it usually shows up here, as a plaintext
  // that does not parse.
  auto json = vt_common_typedef::ParsePeerJson(*plain);
  if (!json) return toolchains::Fail(std::string(kJsonFailed) + json.error().message());
  if (!json->is_object()) return toolchains::Fail(std::string(kJsonFailed) + "not an object");
  ClientKeysStartupData out;
  // An absent member and a null one both leave the list empty. Null must be accepted because the
  // marshaller writes it when there are no lines.
  if (auto keys = json->find("client_keys"); keys != json->end() && !keys->is_null()) {
    if (!keys->is_array()) return toolchains::Fail(std::string(kJsonFailed) + "client_keys");
    for (const auto& line : *keys) {
      // One entry that is not a string refuses the whole message; the lines gathered so far are
      // not returned.
      if (!line.is_string()) return toolchains::Fail(std::string(kJsonFailed) + "client_keys");
      out.ClientKeys.push_back(line.get<std::string>());
    }
  }
  if (auto groups = json->find("agent_groups"); groups != json->end() && !groups->is_null()) {
    if (!groups->is_object()) return toolchains::Fail(std::string(kJsonFailed) + "agent_groups");
    for (const auto& [id, name] : groups->items()) {
      if (!name.is_string()) return toolchains::Fail(std::string(kJsonFailed) + "agent_groups");
      out.AgentGroups.emplace(id, name.get<std::string>());
    }
  }
  return out;
}

std::string MarshalClientKeysStartupData(const ClientKeysStartupData& data) {
  nlohmann::ordered_json json;
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // output. Starting with an empty object makes a record without groups give {} instead of null.
  json["agent_groups"] = nlohmann::ordered_json::object();
  for (const auto& [id, name] : data.AgentGroups) json["agent_groups"][id] = name;
  json["client_keys"] = data.ClientKeys.empty() ? nlohmann::ordered_json(nullptr)
                                                : nlohmann::ordered_json(data.ClientKeys);
  // The indent of -1 gives compact output. With the replace handler, bytes that are not valid
  // UTF-8 become replacement characters, where the default handler would throw.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string ClientKeysDigestText(const ClientKeysDigestData& data) {
  return std::to_string(data.Entries) + ":" + data.Digest;
}

toolchains::Result<ClientKeysDigestData> ClientKeysDigestParamsGet(
    const vt_common_typedef::ReceivedInteraction& data, std::string_view aes_master_key) {
  auto item = SealedItem(data);
  if (!item) return std::unexpected(item.error());
  auto plain = ReadEncryptedItem(aes_master_key, *item);
  if (!plain) return std::unexpected(plain.error());
  const std::string_view text(*plain);
  const size_t colon = text.find(':');
  // Without a colon this takes the whole text, and the digest stays empty and fails the length
  // test below.
  const std::string_view count = text.substr(0, colon);
  const std::string_view digest = colon == text.npos ? "" : text.substr(colon + 1);
  const auto all_of = [](std::string_view s, std::string_view chars) {
    return s.find_first_not_of(chars) == s.npos;
  };
  // Nine digits give at most 999999999, so std::stoll cannot overflow or throw. The digit test
  // also shuts out signs and blanks, which std::stoll would accept. Leading zeros pass: "007"
  // reads as 7.
  if (count.empty() || count.size() > 9 || !all_of(count, "0123456789") || digest.size() != 32 ||
      !all_of(digest, "0123456789abcdef")) {
    return toolchains::Fail("agent keys digest: not <entries>:<32 hex digits>");
  }
  return ClientKeysDigestData{.Entries = std::stoll(std::string(count)),
                              .Digest = std::string(digest)};
}

}  // namespace vt_common
