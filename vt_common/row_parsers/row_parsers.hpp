// Parsers of the database daemon's table replies: "ok", a blank and a JSON
// array of row objects. Each parser takes the text from the first "[" to
// the last "]" and decodes it as an array of its table's records by the
// decoding rules of record_json.hpp; one bad row fails the whole reply.
// A byte of a text that is not UTF-8 reads as U+FFFD (utf8_text.hpp), so
// such a byte costs nothing but itself; a reply nested deeper than
// kMaxJsonDepth (peer_json.hpp) fails like any reply that does not decode.
//
// Failures, with the parser's message name (e.g. DBParseVelmorFimEntries):
//   "vt_common:<name>:error - no JSON array found"   no "[", or the last "]"
//                                                      before the first "["
//   "vt_common:<name>:error - Invalid JSON format"    "[" but no "]"
//   "vt_common:<name>:error - Failed to unmarshal json"
// The sys_osinfo parser adds ": " and the decoder's error text to the last.
// Stateless; any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "toolchains/base/result.hpp"
#include "vt_common/vt_common_typedef/row_record.hpp"

namespace vt_common {

namespace td = vt_common_typedef;
template <typename T>
using Rows = toolchains::Result<std::vector<T>>;

[[nodiscard]] Rows<td::TVTFimEntry> DBParseVelmorFimEntries(std::string_view reply);
[[nodiscard]] Rows<td::TVTSyncInfo> DBParseVelmorSyncInfo(std::string_view reply);
[[nodiscard]] Rows<td::TVTScanInfo> DBParseVelmorScanInfo(std::string_view reply);
[[nodiscard]] Rows<td::TVTMetaData> DBParseVelmorMetaData(std::string_view reply);
[[nodiscard]] Rows<td::TVTPmEvent> DBParseVelmorPMEvent(std::string_view reply);
[[nodiscard]] Rows<td::TVTCiscatResults> DBParseVelmorCiscatResults(std::string_view reply);
[[nodiscard]] Rows<td::TVTSysHWInfo> DBParseVelmorSysHWInfo(std::string_view reply);
[[nodiscard]] Rows<td::TVTSysOSInfo> DBParseVelmorSysOSInfo(std::string_view reply);
[[nodiscard]] Rows<td::TVTSysPorts> DBParseVelmorSysPorts(std::string_view reply);
[[nodiscard]] Rows<td::TVTSysNetiface> DBParseVelmorSysNetiface(std::string_view reply);
[[nodiscard]] Rows<td::TVTSysNetaddr> DBParseVelmorSysNetaddr(std::string_view reply);
[[nodiscard]] Rows<td::TVTSysNetproto> DBParseVelmorSysNetproto(std::string_view reply);
[[nodiscard]] Rows<td::TVTSysPrograms> DBParseVelmorSysPrograms(std::string_view reply);
[[nodiscard]] Rows<td::TVTSysProcesses> DBParseVelmorSysProcesses(std::string_view reply);
[[nodiscard]] Rows<td::TVTSysHotfixes> DBParseVelmorSysHotfixes(std::string_view reply);
[[nodiscard]] Rows<td::TVTVulnCVES> DBParseVelmorVulnCVEs(std::string_view reply);
[[nodiscard]] Rows<td::TVTVulnMetadata> DBParseVelmorVulnMetadata(std::string_view reply);
[[nodiscard]] Rows<td::TVTSCAScanInfo> DBParseVelmorSCAScanInfo(std::string_view reply);
[[nodiscard]] Rows<td::TVTSCACheck> DBParseVelmorSCACheck(std::string_view reply);
[[nodiscard]] Rows<td::TVTSCACheckRules> DBParseVelmorSCACheckRules(std::string_view reply);
[[nodiscard]] Rows<td::TVTSCACheckCompliance> DBParseVelmorSCACheckCompliance(
    std::string_view reply);
[[nodiscard]] Rows<td::TVTSCAPolicy> DBParseVelmorSCAPolicy(std::string_view reply);

// The parser of `table` applied to `reply`; nullopt when the table has no
// parser.
[[nodiscard]] std::optional<Rows<td::TVTRowRecord>> DBParseTableRows(std::string_view table,
                                                                     std::string_view reply);

}  // namespace vt_common
