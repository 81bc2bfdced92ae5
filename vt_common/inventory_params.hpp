// The inventory table exchange on the wire: the readers of its three
// message payloads and the writers of its four messages, so that every
// sender encodes them one way.
//
// Each message carries one encrypted item (encrypted_item.hpp) holding one
// record of vt_common_typedef/inventory_transport.hpp as JSON:
//   "sync_info_timestamp_check"      TVTAgentTableTimeStampTransport
//   "sync_info_sca_timestamp_check"  TVTSCATimeStampTransport
//   "agent_row_info"                 TVTRowInfoTransport (worker -> master)
//   "agent_row_transfer"             TVTRowInfoTransport (master -> worker)
//
// Readers refuse a data list that is empty, an item 0 that is not a text,
// longer than kMaxInventoryItemBytes or shorter than 16 bytes once decoded.
// AgentTableTimeStampTransportParamsGet and AgentSCATimeStampTransportParamsGet
// add the underlying reason to their Base64, decryption and JSON failures;
// AgentRowInfoParamsGet fails with fixed texts only. A null assessment map
// reads as an empty one.
//
// Writers fail only when the item cannot be sealed (bad key length, no
// random bytes); the JSON and the frame cannot fail. The frame writers take
// a scratch string a sender of many frames keeps between calls.
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "toolchains/base/log_fn.hpp"
#include "toolchains/base/result.hpp"
#include "vt_common/vt_common_typedef/interaction.hpp"
#include "vt_common/vt_common_typedef/inventory_transport.hpp"

namespace vt_common {

inline constexpr std::string_view kSyncInfoTimestampCheckFlag = "sync_info_timestamp_check";
inline constexpr std::string_view kSCATimestampCheckFlag = "sync_info_sca_timestamp_check";
inline constexpr std::string_view kAgentRowInfoFlag = "agent_row_info";
inline constexpr std::string_view kAgentRowTransferFlag = "agent_row_transfer";

// Longest item 0 (Base64 text) a reader opens: one row with its scan map.
inline constexpr size_t kMaxInventoryItemBytes = size_t{1} << 20;

[[nodiscard]] toolchains::Result<vt_common_typedef::TVTAgentTableTimeStampTransport>
AgentTableTimeStampTransportParamsGet(const vt_common_typedef::ReceivedInteraction& data,
                                      std::string_view key, const toolchains::LogFn& log);

[[nodiscard]] toolchains::Result<vt_common_typedef::TVTRowInfoTransport> AgentRowInfoParamsGet(
    const vt_common_typedef::ReceivedInteraction& data, std::string_view key,
    const toolchains::LogFn& log);

[[nodiscard]] toolchains::Result<vt_common_typedef::TVTSCATimeStampTransport>
AgentSCATimeStampTransportParamsGet(const vt_common_typedef::ReceivedInteraction& data,
                                    std::string_view key, const toolchains::LogFn& log);

// One sealed item of a record.
[[nodiscard]] toolchains::Result<std::string> InventoryItem(
    std::string_view key, const vt_common_typedef::TVTAgentTableTimeStampTransport& record);
[[nodiscard]] toolchains::Result<std::string> InventoryItem(
    std::string_view key, const vt_common_typedef::TVTSCATimeStampTransport& record);
[[nodiscard]] toolchains::Result<std::string> InventoryItem(
    std::string_view key, const vt_common_typedef::TVTRowInfoTransport& record);

// The complete frame of each message.
[[nodiscard]] toolchains::Result<std::string> SyncInfoTimestampCheckFrame(
    std::string_view key, const vt_common_typedef::TVTAgentTableTimeStampTransport& record,
    std::string& scratch);
[[nodiscard]] toolchains::Result<std::string> SCATimestampCheckFrame(
    std::string_view key, const vt_common_typedef::TVTSCATimeStampTransport& record,
    std::string& scratch);
[[nodiscard]] toolchains::Result<std::string> AgentRowInfoFrame(
    std::string_view key, const vt_common_typedef::TVTRowInfoTransport& record,
    std::string& scratch);
[[nodiscard]] toolchains::Result<std::string> AgentRowTransferFrame(
    std::string_view key, const vt_common_typedef::TVTRowInfoTransport& record,
    std::string& scratch);

}  // namespace vt_common
