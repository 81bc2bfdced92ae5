// Readers of the operator's messages and of the malware scan reports:
// "malscan_all", "malscan_group"/"malscan_agent", "malware_scan",
// "malscan_response" and "debug"; and the operator's status request
// ("cluster_status") with the master's reply ("cluster_status_response").
//
// Every reader takes the received envelope, the master key and the log
// callback. It needs item 0 of the data list to be a text holding one
// encrypted item (see encrypted_item.hpp): standard Base64 of at least 16
// bytes, the first 16 the salt. It opens the item, checks the plaintext's
// form and returns the values. On any failure it writes one line
// "VT_COMMON:<Reader>:error - <reason>" through `log` and returns an error
// carrying that same line; the caller adds its own line and drops the
// message.
//
// Splitting follows the greedy patterns "(.*):(.*)" and "(.*):(.*):(.*)":
// the last ":" (last two) separate the fields, so a name may hold ":" but
// the paths may not.
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "toolchains/base/log_fn.hpp"
#include "toolchains/base/result.hpp"
#include "vt_common/vt_common_typedef/cluster_status.hpp"
#include "vt_common/vt_common_typedef/interaction.hpp"
#include "vt_common/vt_common_typedef/malware_scan_response.hpp"

namespace vt_common {

// "malscan_group" and "malscan_agent": the group name or agent ID, and the
// paths ("|"-separated).
struct TVTScanTargetParams {
  std::string Name;
  std::string Paths;
  bool operator==(const TVTScanTargetParams&) const = default;
};

// "malware_scan": option ("all", "group", "agent"; not checked here), name
// and paths.
struct TVTWorkerScanParams {
  std::string Option;
  std::string Name;
  std::string Paths;
  bool operator==(const TVTWorkerScanParams&) const = default;
};

using vt_common_typedef::ReceivedInteraction;

// The paths; an empty plaintext is refused ("return value empty.").
[[nodiscard]] toolchains::Result<std::string> MalwareScanAllParamsGet(
    const ReceivedInteraction& message, std::string_view key, const toolchains::LogFn& log);

// Name before the last ":", paths after it; both must be non-empty.
[[nodiscard]] toolchains::Result<TVTScanTargetParams> MalwareScanAgentAndGroupParamsGet(
    const ReceivedInteraction& message, std::string_view key, const toolchains::LogFn& log);

// Option, name and paths split at the last two ":"; none may be empty.
[[nodiscard]] toolchains::Result<TVTWorkerScanParams> WorkerMalwareScanParamsGet(
    const ReceivedInteraction& message, std::string_view key, const toolchains::LogFn& log);

// A worker's report: a JSON object with text members ResponseType and Data.
[[nodiscard]] toolchains::Result<vt_common_typedef::TVTMalwareScanResponse>
MalwareResponseParamsGet(const ReceivedInteraction& message, std::string_view key,
                         const toolchains::LogFn& log);

// The new debug level, any non-empty text ("return value empty." otherwise).
[[nodiscard]] toolchains::Result<std::string> DebugModeParamsGet(const ReceivedInteraction& message,
                                                                 std::string_view key,
                                                                 const toolchains::LogFn& log);

// The status request carries one encrypted item holding kClusterStatusAsk;
// the reply one encrypted item holding the status JSON (cluster_status.hpp).
inline constexpr std::string_view kClusterStatusFlag = "cluster_status";
inline constexpr std::string_view kClusterStatusReplyFlag = "cluster_status_response";
inline constexpr std::string_view kClusterStatusAsk = "status";

// Refuses a request whose item does not open to kClusterStatusAsk.
[[nodiscard]] toolchains::Status ClusterStatusRequestGet(const ReceivedInteraction& message,
                                                         std::string_view key,
                                                         const toolchains::LogFn& log);

// The reply's frame; fails only when no salt can be drawn.
[[nodiscard]] toolchains::Result<std::string> ClusterStatusReplyFrame(
    const vt_common_typedef::TVTClusterStatus& status, std::string_view key);

// The status of a reply (bounds of UnmarshalClusterStatus).
[[nodiscard]] toolchains::Result<vt_common_typedef::TVTClusterStatus> ClusterStatusReplyGet(
    const ReceivedInteraction& message, std::string_view key, const toolchains::LogFn& log);

}  // namespace vt_common
