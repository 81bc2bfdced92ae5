// ReadItemRecord: the common steps of the readers of a message whose item 0
// is an encrypted item (encrypted_item.hpp) holding one record as JSON.
//
// Item 0 must be a text of at most `max_item` bytes that decodes from
// standard Base64 to at least the 16 salt bytes; it is opened with the key,
// parsed with ParsePeerJson (nesting bounded) and decoded into the record by
// the record's Decode(json, Record&) found by argument-dependent lookup.
// Each step fails with the text the reader gives for it; a failing
// decryption or JSON step may add the underlying reason. Stateless; any
// thread.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "toolchains/base/base64.hpp"
#include "toolchains/base/result.hpp"
#include "toolchains/crypt/aes_cfb.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/vt_common_typedef/interaction.hpp"
#include "vt_common/vt_common_typedef/peer_json.hpp"

namespace vt_common {

// The texts of one reader's failures: before the item is opened (missing,
// not a text, too long, short), when it is not Base64, when it does not
// open, when its JSON is not the record.
struct TVTItemReaderTexts {
  std::string item;
  std::string base64;
  std::string decrypt;
  std::string json;
  bool append_decrypt = false;  // the reason follows the text
  bool append_json = false;
  size_t max_item = std::numeric_limits<size_t>::max();
};

template <typename Record>
[[nodiscard]] toolchains::Result<Record> ReadItemRecord(
    const vt_common_typedef::ReceivedInteraction& data, std::string_view key,
    const TVTItemReaderTexts& texts) {
  if (!data.ItemIsText(0)) return toolchains::Fail(texts.item);
  const std::string& item = (*data.interaction.Data)[0];
  if (item.size() > texts.max_item) return toolchains::Fail(texts.item);
  auto sealed = toolchains::base64::Decode(item);
  if (!sealed) return toolchains::Fail(texts.base64);
  if (sealed->size() < toolchains::crypt::kSaltSize) return toolchains::Fail(texts.item);
  const std::string_view salted(*sealed);
  auto plain =
      toolchains::crypt::AESDecryptBytes(key, salted.substr(0, toolchains::crypt::kSaltSize),
                                         salted.substr(toolchains::crypt::kSaltSize));
  if (!plain)
    return toolchains::Fail(texts.decrypt + (texts.append_decrypt ? plain.error().message() : ""));
  auto parsed = vt_common_typedef::ParsePeerJson(*plain);
  Record record;
  toolchains::Status decoded =
      parsed ? Decode(*parsed, record) : toolchains::Status(std::unexpected(parsed.error()));
  if (!decoded) {
    return toolchains::Fail(texts.json + (texts.append_json ? decoded.error().message() : ""));
  }
  return record;
}

}  // namespace vt_common
