/*
 * Turns received messages into typed records, one reader for each kind of message. The readers
 * leave the work on item 0 to ReadItemRecord and differ in the record type and the error texts
 * they pass; IntegrityHashParamsGet also answers an empty list itself. Fixed and Wrapped build
 * those texts from a prefix naming the reader. None of the readers uses the log function it is
 * given.
 */
#include "vt_common/file_sync_params.hpp"

#include "vt_common/item_record_reader.hpp"

namespace vt_common {
namespace {

using namespace vt_common_typedef;

using ReaderTexts = TVTItemReaderTexts;

// Gives each step a complete text of its own. Nothing is put between prefix and text, so the
// prefix must bring its own separator, here " - ".
ReaderTexts Fixed(std::string_view prefix, std::string_view base64, std::string_view decrypt,
                  std::string_view json) {
  const std::string p(prefix);
  return {p + "item 0 missing, not a text or too short", p + std::string(base64),
          p + std::string(decrypt), p + std::string(json)};
}

// The decrypt and JSON texts are the bare prefix, and two flags are set that Fixed does not pass.
// Members are filled by position, so their order here matters.
ReaderTexts Wrapped(std::string_view prefix) {
  const std::string p(prefix);
  return {
      p + "item 0 missing, not a text or too short", p + "illegal base64 data", p, p, true, true};
}

}  // namespace

toolchains::Result<TVTSharedConfigHash> AgentConfigHashParamsGet(const ReceivedInteraction& data,
                                                                 std::string_view key,
                                                                 const toolchains::LogFn&) {
  return ReadItemRecord<TVTSharedConfigHash>(
      data, key, Wrapped("VT_COMMON:AgentConfigHashParamsGet:error - "));
}

toolchains::Result<TVTSharedConfigFileRequest> SharedConfigRequestParamsGet(
    const ReceivedInteraction& data, std::string_view key, const toolchains::LogFn&) {
  return ReadItemRecord<TVTSharedConfigFileRequest>(
      data, key,
      Fixed("VT_COMMON:SharedConfigRequestParamsGet:error - ", "Failed to decode base64 data.",
            "Failed to decrypt incoming data.", "Failed to unmarshal incoming JSON structure."));
}

toolchains::Result<TVTSharedConfigFileFragment> SharedConfigFileFragmentParamsGet(
    const ReceivedInteraction& data, std::string_view key, const toolchains::LogFn&) {
  return ReadItemRecord<TVTSharedConfigFileFragment>(
      data, key, Wrapped("VT_COMMON:SharedConfigFileFragmentParamsGet:error - "));
}

toolchains::Result<TVTIntegrityHash> IntegrityHashParamsGet(const ReceivedInteraction& data,
                                                            std::string_view key,
                                                            const toolchains::LogFn&) {
  // Must run before ReadItemRecord, which refuses a message without item 0. Absent and empty data
  // both succeed, so a caller cannot tell them from a report whose two fields are empty.
  if (!data.interaction.Data.has_value() || data.interaction.Data->empty()) {
    return TVTIntegrityHash{};
  }
  ReaderTexts texts =
      Fixed("vt_common:IntegrityHashParamsGet:error - ", "Failed to decode base64 string",
            "Failed to decrypt aes message: ", "Failed to unmarshal List");
  // Set for the decrypt step alone, whose text ends in a colon and a space; the Base64 and JSON
  // texts stay as Fixed built them.
  texts.append_decrypt = true;
  return ReadItemRecord<TVTIntegrityHash>(data, key, texts);
}

toolchains::Result<TVTFileFragmentRequest> CRCFragmentParamsGet(const ReceivedInteraction& data,
                                                                std::string_view key,
                                                                const toolchains::LogFn&) {
  return ReadItemRecord<TVTFileFragmentRequest>(data, key,
                                                Wrapped("vt_common:CRCFragmentParamsGet:error - "));
}

toolchains::Result<TVTFileFragment> FileFragmentParamsGet(const ReceivedInteraction& data,
                                                          std::string_view key,
                                                          const toolchains::LogFn&) {
  // The prefix says FileModeParamsGet, not this function's name. The tests compare the whole text,
  // so changing it makes them fail.
  return ReadItemRecord<TVTFileFragment>(
      data, key,
      Fixed("vt_common:FileModeParamsGet:error - ", "Failed to decode base64.",
            "Failed to decrypt aes data.", "Failed to unmarshal json data."));
}

}  // namespace vt_common
