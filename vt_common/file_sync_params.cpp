#include "vt_common/file_sync_params.hpp"

#include "toolchains/base/base64.hpp"
#include "toolchains/crypt/aes_cfb.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/vt_common_typedef/peer_json.hpp"

namespace vt_common {
namespace {

using namespace vt_common_typedef;

// The texts of one reader's failures: before the item is opened (missing,
// not Base64, short), when it does not open, when its JSON is not the record.
struct ReaderTexts {
  std::string item;
  std::string base64;
  std::string decrypt;
  std::string json;
  bool append_decrypt = false;  // the reason follows the text
  bool append_json = false;
};

template <typename Record>
toolchains::Result<Record> ReadRecord(const ReceivedInteraction& data, std::string_view key,
                                      const ReaderTexts& texts) {
  if (!data.ItemIsText(0)) return toolchains::Fail(texts.item);
  const std::string& item = (*data.interaction.Data)[0];
  auto sealed = toolchains::base64::Decode(item);
  if (!sealed) return toolchains::Fail(texts.base64);
  if (sealed->size() < toolchains::crypt::kSaltSize) return toolchains::Fail(texts.item);
  auto plain = ReadEncryptedItem(key, item);
  if (!plain)
    return toolchains::Fail(texts.decrypt + (texts.append_decrypt ? plain.error().message() : ""));
  auto parsed = ParsePeerJson(*plain);
  Record record;
  toolchains::Status decoded =
      parsed ? Decode(*parsed, record) : toolchains::Status(std::unexpected(parsed.error()));
  if (!decoded) {
    return toolchains::Fail(texts.json + (texts.append_json ? decoded.error().message() : ""));
  }
  return record;
}

ReaderTexts Fixed(std::string_view prefix, std::string_view base64, std::string_view decrypt,
                  std::string_view json) {
  const std::string p(prefix);
  return {p + "item 0 missing, not a text or too short", p + std::string(base64),
          p + std::string(decrypt), p + std::string(json)};
}

ReaderTexts Wrapped(std::string_view prefix) {
  const std::string p(prefix);
  return {
      p + "item 0 missing, not a text or too short", p + "illegal base64 data", p, p, true, true};
}

}  // namespace

toolchains::Result<TVTSharedConfigHash> AgentConfigHashParamsGet(const ReceivedInteraction& data,
                                                                 std::string_view key,
                                                                 const toolchains::LogFn&) {
  return ReadRecord<TVTSharedConfigHash>(data, key,
                                         Wrapped("VT_COMMON:AgentConfigHashParamsGet:error - "));
}

toolchains::Result<TVTSharedConfigFileRequest> SharedConfigRequestParamsGet(
    const ReceivedInteraction& data, std::string_view key, const toolchains::LogFn&) {
  return ReadRecord<TVTSharedConfigFileRequest>(
      data, key,
      Fixed("VT_COMMON:SharedConfigRequestParamsGet:error - ", "Failed to decode base64 data.",
            "Failed to decrypt incoming data.", "Failed to unmarshal incoming JSON structure."));
}

toolchains::Result<TVTSharedConfigFileFragment> SharedConfigFileFragmentParamsGet(
    const ReceivedInteraction& data, std::string_view key, const toolchains::LogFn&) {
  return ReadRecord<TVTSharedConfigFileFragment>(
      data, key, Wrapped("VT_COMMON:SharedConfigFileFragmentParamsGet:error - "));
}

toolchains::Result<TVTIntegrityHash> IntegrityHashParamsGet(const ReceivedInteraction& data,
                                                            std::string_view key,
                                                            const toolchains::LogFn&) {
  if (!data.interaction.Data.has_value() || data.interaction.Data->empty()) {
    return TVTIntegrityHash{};
  }
  ReaderTexts texts =
      Fixed("vt_common:IntegrityHashParamsGet:error - ", "Failed to decode base64 string",
            "Failed to decrypt aes message: ", "Failed to unmarshal List");
  texts.append_decrypt = true;
  return ReadRecord<TVTIntegrityHash>(data, key, texts);
}

toolchains::Result<TVTFileFragmentRequest> CRCFragmentParamsGet(const ReceivedInteraction& data,
                                                                std::string_view key,
                                                                const toolchains::LogFn&) {
  return ReadRecord<TVTFileFragmentRequest>(data, key,
                                            Wrapped("vt_common:CRCFragmentParamsGet:error - "));
}

toolchains::Result<TVTFileFragment> FileFragmentParamsGet(const ReceivedInteraction& data,
                                                          std::string_view key,
                                                          const toolchains::LogFn&) {
  return ReadRecord<TVTFileFragment>(
      data, key,
      Fixed("vt_common:FileModeParamsGet:error - ", "Failed to decode base64.",
            "Failed to decrypt aes data.", "Failed to unmarshal json data."));
}

}  // namespace vt_common
