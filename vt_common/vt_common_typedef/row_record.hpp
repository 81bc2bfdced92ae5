// TVTRowRecord: one row of any inventory table, as the record of its table.
// kRowTables lists the tables that have a row record. Stateless; any thread.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "toolchains/base/result.hpp"
#include "vt_common/vt_common_typedef/inventory_records.hpp"
#include "vt_common/vt_common_typedef/network_records.hpp"
#include "vt_common/vt_common_typedef/package_records.hpp"
#include "vt_common/vt_common_typedef/record_json.hpp"
#include "vt_common/vt_common_typedef/sca_records.hpp"
#include "vt_common/vt_common_typedef/syscollector_records.hpp"
#include "vt_common/vt_common_typedef/vuln_records.hpp"

namespace vt_common_typedef {

using TVTRowRecord =
    std::variant<TVTFimEntry, TVTSyncInfo, TVTScanInfo, TVTMetaData, TVTPmEvent, TVTCiscatResults,
                 TVTSysHWInfo, TVTSysOSInfo, TVTSysPorts, TVTSysNetiface, TVTSysNetaddr,
                 TVTSysNetproto, TVTSysPrograms, TVTSysProcesses, TVTSysHotfixes, TVTVulnCVES,
                 TVTVulnMetadata, TVTSCAScanInfo, TVTSCACheck, TVTSCACheckRules,
                 TVTSCACheckCompliance, TVTSCAPolicy>;

inline constexpr size_t kRowTableCount = std::variant_size_v<TVTRowRecord>;

// Calls fn(std::type_identity<Record>{}) for every row record type, in the
// order of TVTRowRecord.
template <typename Fn>
constexpr void ForEachRowType(Fn&& fn) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (fn(std::type_identity<std::variant_alternative_t<I, TVTRowRecord>>{}), ...);
  }
  (std::make_index_sequence<kRowTableCount>{});
}

[[nodiscard]] inline std::string_view RowTableName(const TVTRowRecord& row) {
  return std::visit([](const auto& r) { return std::decay_t<decltype(r)>::kTable; }, row);
}

[[nodiscard]] inline nlohmann::ordered_json RowToJson(const TVTRowRecord& row) {
  return std::visit([](const auto& r) { return ToJson(r); }, row);
}

[[nodiscard]] inline toolchains::Result<std::string> EncodeRow(const TVTRowRecord& row) {
  return std::visit([](const auto& r) { return EncodeJson(r); }, row);
}

}  // namespace vt_common_typedef
