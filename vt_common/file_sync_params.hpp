// Readers of the file transfer messages: shared agent configuration
// ("master_config_hash_file", "shared_config_file_request",
// "shared_config_fragment") and integrity-listed files
// ("sync_integrity_file", "crc_fragment_req", "update_file_fragment").
//
// Each takes item 0, an encrypted item whose plaintext is one record as
// JSON (vt_common_typedef/file_sync_records.hpp). Each refuses an item that
// is missing or not a text, or that decodes to fewer than 16 bytes; the
// error texts of the Base64, decryption and JSON steps are the ones below.
// IntegrityHashParamsGet alone reads an empty data list as an empty
// report (empty path and digest) without error. Stateless; any thread.
#pragma once

#include <string_view>

#include "toolchains/base/log_fn.hpp"
#include "toolchains/base/result.hpp"
#include "vt_common/vt_common_typedef/file_sync_records.hpp"
#include "vt_common/vt_common_typedef/interaction.hpp"

namespace vt_common {

using vt_common_typedef::ReceivedInteraction;

[[nodiscard]] toolchains::Result<vt_common_typedef::TVTSharedConfigHash> AgentConfigHashParamsGet(
    const ReceivedInteraction& data, std::string_view key, const toolchains::LogFn& log);
[[nodiscard]] toolchains::Result<vt_common_typedef::TVTSharedConfigFileRequest>
SharedConfigRequestParamsGet(const ReceivedInteraction& data, std::string_view key,
                             const toolchains::LogFn& log);
[[nodiscard]] toolchains::Result<vt_common_typedef::TVTSharedConfigFileFragment>
SharedConfigFileFragmentParamsGet(const ReceivedInteraction& data, std::string_view key,
                                  const toolchains::LogFn& log);

[[nodiscard]] toolchains::Result<vt_common_typedef::TVTIntegrityHash> IntegrityHashParamsGet(
    const ReceivedInteraction& data, std::string_view key, const toolchains::LogFn& log);
[[nodiscard]] toolchains::Result<vt_common_typedef::TVTFileFragmentRequest> CRCFragmentParamsGet(
    const ReceivedInteraction& data, std::string_view key, const toolchains::LogFn& log);
[[nodiscard]] toolchains::Result<vt_common_typedef::TVTFileFragment> FileFragmentParamsGet(
    const ReceivedInteraction& data, std::string_view key, const toolchains::LogFn& log);

}  // namespace vt_common
