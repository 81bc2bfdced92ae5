/*
 * Turns inventory records into encrypted, framed messages and reads them back. On the way out a
 * record becomes JSON, then a sealed item, then a frame under the flag of its message. On the way
 * in ReadItemRecord undoes the item steps, and the functions here supply the failure texts and the
 * size limit. Nothing is kept between calls except the scratch string, which belongs to the
 * caller.
 */
#include "vt_common/inventory_params.hpp"

#include "vt_common/encrypted_item.hpp"
#include "vt_common/frame.hpp"
#include "vt_common/item_record_reader.hpp"

namespace vt_common {
namespace {

using namespace vt_common_typedef;

// The initializers follow the field order of TVTItemReaderTexts: item, base64, decrypt, json, then
// the two append flags. The last two texts are the bare prefix because the flags make
// ReadItemRecord add the reason behind it.
TVTItemReaderTexts WithReason(std::string_view name) {
  const std::string p = "VT_COMMON:" + std::string(name) + ":error - ";
  TVTItemReaderTexts texts{p + "item 0 missing, not a text, too long or too short",
                           p + "illegal base64 data",
                           p,
                           p,
                           true,
                           true};
  // Without this the limit would be the largest size_t, which lets an item of any length through
  // to decoding.
  texts.max_item = kMaxInventoryItemBytes;
  return texts;
}

// InventoryItem is picked by the type of the record. An overload for a new record type must be
// declared before this template, as the header does, or the call will not find it.
template <typename Record>
toolchains::Result<std::string> Frame(std::string_view flag, std::string_view key,
                                      const Record& record, std::string& scratch) {
  auto item = InventoryItem(key, record);
  // Passes the sealing error on unchanged; no frame is built.
  if (!item) return item;
  return EncodeSingleItemFrame(flag, *item, scratch);
}

}  // namespace

toolchains::Result<TVTAgentTableTimeStampTransport> AgentTableTimeStampTransportParamsGet(
    const ReceivedInteraction& data, std::string_view key, const toolchains::LogFn&) {
  return ReadItemRecord<TVTAgentTableTimeStampTransport>(
      data, key, WithReason("AgentTableTimeStampTransportParamsGet"));
}

toolchains::Result<TVTRowInfoTransport> AgentRowInfoParamsGet(const ReceivedInteraction& data,
                                                              std::string_view key,
                                                              const toolchains::LogFn&) {
  const std::string p = "VT_COMMON:AgentRowInfoParamsGet:error - ";
  // A missing item and bad Base64 share one text, and the append flags stay false, so callers
  // cannot tell these causes apart.
  TVTItemReaderTexts texts{p + "Failed to decode base64 data.", p + "Failed to decode base64 data.",
                           p + "Failed to decrypt incoming data.",
                           p + "Failed to unmarshal incoming JSON structure."};
  texts.max_item = kMaxInventoryItemBytes;
  return ReadItemRecord<TVTRowInfoTransport>(data, key, texts);
}

toolchains::Result<TVTSCATimeStampTransport> AgentSCATimeStampTransportParamsGet(
    const ReceivedInteraction& data, std::string_view key, const toolchains::LogFn&) {
  auto read = ReadItemRecord<TVTSCATimeStampTransport>(
      data, key, WithReason("AgentSCATimeStampTransportParamsGet"));
  // Gives a successful read a map in every case, so callers may use it without checking the
  // optional. A failed read is left as it is.
  if (read && !read->TimeStampMap.has_value()) read->TimeStampMap.emplace();
  return read;
}

toolchains::Result<std::string> InventoryItem(std::string_view key,
                                              const TVTAgentTableTimeStampTransport& record) {
  return MakeEncryptedItem(key, EncodeJson(record));
}
toolchains::Result<std::string> InventoryItem(std::string_view key,
                                              const TVTSCATimeStampTransport& record) {
  return MakeEncryptedItem(key, EncodeJson(record));
}
toolchains::Result<std::string> InventoryItem(std::string_view key,
                                              const TVTRowInfoTransport& record) {
  return MakeEncryptedItem(key, EncodeJson(record));
}

toolchains::Result<std::string> SyncInfoTimestampCheckFrame(
    std::string_view key, const TVTAgentTableTimeStampTransport& record, std::string& scratch) {
  return Frame(kSyncInfoTimestampCheckFlag, key, record, scratch);
}
toolchains::Result<std::string> SCATimestampCheckFrame(std::string_view key,
                                                       const TVTSCATimeStampTransport& record,
                                                       std::string& scratch) {
  return Frame(kSCATimestampCheckFlag, key, record, scratch);
}
toolchains::Result<std::string> AgentRowInfoFrame(std::string_view key,
                                                  const TVTRowInfoTransport& record,
                                                  std::string& scratch) {
  return Frame(kAgentRowInfoFlag, key, record, scratch);
}
// Builds the same item as AgentRowInfoFrame, so AgentRowInfoParamsGet reads both; only the flag
// differs.
toolchains::Result<std::string> AgentRowTransferFrame(std::string_view key,
                                                      const TVTRowInfoTransport& record,
                                                      std::string& scratch) {
  return Frame(kAgentRowTransferFlag, key, record, scratch);
}

}  // namespace vt_common
