// TVTClusterStatus: the master's answer to the operator's status request,
// one record per worker it has seen, and its two printed forms.
//
// Times are UTC texts "YYYY-MM-DDTHH:MM:SSZ" made by the master, so the
// operator tool needs no clock of its own; an empty text means "never".
// KeyFileAgrees is "yes", "no" or "unknown".
//
// JSON (MarshalClusterStatus, members in this order):
//   {"Role":"master","Workers":[{"Address":..,"Connected":..,
//    "ConnectedSince":..,"DisconnectedAt":..,"LastMessageAt":..,
//    "LastMessageKind":..,"AlertsForwarded":..,"Integrity":{"InStep":..,
//    "Differing":..,"At":..}|null,"LastTable":{"Agent":..,"Table":..,
//    "Rows":..,"At":..}|null,"KeyFileAgrees":..},...]}
// UnmarshalClusterStatus reads text written by the node: it refuses text
// longer than kMaxStatusReplyBytes, more than kMaxStatusReplyWorkers
// workers (checked before any is read), texts longer than
// kMaxStatusTextLength, negative counts, and members missing or of another
// type.
//
// StatusLines: one line per worker for the terminal (see the .cpp for the
// layout), or the single line kNotMasterLine when Role is not "master".
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolchains/base/result.hpp"

namespace vt_common_typedef {

inline constexpr size_t kMaxStatusReplyBytes = size_t{4} << 20;
inline constexpr size_t kMaxStatusReplyWorkers = 4096;
inline constexpr size_t kMaxStatusTextLength = 256;
inline constexpr std::string_view kNotMasterLine =
    "vc-interface: --status runs on the master only; this node is a worker";

struct TVTWorkerStatusLine {
  struct Integrity {
    int64_t InStep = 0;
    int64_t Differing = 0;
    std::string At;
    bool operator==(const Integrity&) const = default;
  };
  struct Table {
    std::string Agent;
    std::string Name;  // "Table" in JSON
    int64_t Rows = 0;
    std::string At;
    bool operator==(const Table&) const = default;
  };

  std::string Address;
  bool Connected = false;
  std::string ConnectedSince;
  std::string DisconnectedAt;
  std::string LastMessageAt;
  std::string LastMessageKind;
  int64_t AlertsForwarded = 0;
  std::optional<Integrity> LastIntegrity;
  std::optional<Table> LastTable;
  std::string KeyFileAgrees = "unknown";
  bool operator==(const TVTWorkerStatusLine&) const = default;
};

struct TVTClusterStatus {
  std::string Role;
  std::vector<TVTWorkerStatusLine> Workers;
  bool operator==(const TVTClusterStatus&) const = default;
};

// Compact JSON; `indent` >= 0 pretty-prints with that many blanks a level.
[[nodiscard]] std::string MarshalClusterStatus(const TVTClusterStatus& status, int indent = -1);
[[nodiscard]] toolchains::Result<TVTClusterStatus> UnmarshalClusterStatus(std::string_view json);
[[nodiscard]] std::vector<std::string> StatusLines(const TVTClusterStatus& status);

}  // namespace vt_common_typedef
