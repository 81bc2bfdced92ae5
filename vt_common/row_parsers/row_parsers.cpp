/*
 * Turns a table reply into typed rows. ParseRows cuts out the array text, tries the fast decoder,
 * and falls back to the general JSON path when that gives up. A macro stamps out two functions per
 * table: a public one returning its own record type, and an internal one returning the row
 * variant. DBParseTableRows picks among the internal ones by table name.
 */
#include "vt_common/row_parsers/row_parsers.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "vt_common/row_parsers/flat_json.hpp"
#include "vt_common/vt_common_typedef/peer_json.hpp"
#include "vt_common/vt_common_typedef/utf8_text.hpp"

namespace vt_common {
namespace {

using toolchains::Fail;

// The name is the one passed by the parser, so a message reads
// "vt_common:DBParseVelmorSysPorts:error - no JSON array found".
std::string ParserError(std::string_view name, std::string_view text) {
  return "vt_common:" + std::string(name) + ":error - " + std::string(text);
}

// The array text of a reply: from the first "[" to the last "]".
toolchains::Result<std::string_view> ArrayText(std::string_view reply, std::string_view name) {
  // Text around the array is dropped. In "ok [{}]" the brackets are at 3 and 6, so four characters
  // from position 3 are kept. Brackets inside the surrounding text would move these ends, and the
  // decoders then judge whatever lies between.
  const size_t open = reply.find('[');
  if (open == std::string_view::npos) return Fail(ParserError(name, "no JSON array found"));
  const size_t close = reply.rfind(']');
  // An opening bracket with no closing one, such as a reply cut short, gets its own message.
  if (close == std::string_view::npos) return Fail(ParserError(name, "Invalid JSON format"));
  // Both brackets exist but in the wrong order, as in "] [", which counts as having no array.
  if (close < open) return Fail(ParserError(name, "no JSON array found"));
  return reply.substr(open, close - open + 1);
}

// Decodes the array into `Out` elements (a record, or the row variant).
template <typename Record, typename Out>
toolchains::Result<std::vector<Out>> ParseRows(std::string_view reply, std::string_view name,
                                               bool with_detail) {
  auto array_text = ArrayText(reply, name);
  if (!array_text) return std::unexpected(array_text.error());
  // An empty array also returns here, since the optional then holds an empty vector. No value
  // means that the fast decoder gave up, which is not yet an error.
  if (auto rows = flat_json::DecodeArray<Record, Out>(*array_text)) return std::move(*rows);
  // Without with_detail the cause is left out and the message ends at "Failed to unmarshal json".
  // Every failure below goes through here, so a parser keeps one style of message.
  auto unmarshal_error = [&](const std::string& detail) {
    return Fail(ParserError(
        name, with_detail ? "Failed to unmarshal json: " + detail : "Failed to unmarshal json"));
  };
  // Bytes that are not UTF-8 read as U+FFFD, as the fast decoder reads them.
  std::string repaired;
  // Copying is limited to input that needs it; valid text is parsed straight from the reply.
  if (!vt_common_typedef::IsValidUtf8(*array_text)) {
    repaired = vt_common_typedef::ReplaceInvalidUtf8(*array_text);
    // From here array_text views repaired, which is why that string is declared outside this
    // block: it must live until parsing is done.
    array_text = repaired;
  }
  auto parsed = vt_common_typedef::ParsePeerJson(*array_text);
  if (!parsed) return unmarshal_error(parsed.error().message());
  const nlohmann::json& array = *parsed;
  if (!array.is_array()) return unmarshal_error("not an array");
  std::vector<Out> rows;
  rows.reserve(array.size());
  for (const auto& element : array) {
    // A new record for each element keeps a member missing from one row from showing the value of
    // the row before.
    Record record{};
    if (auto decoded = vt_common_typedef::FromJson(element, record); !decoded) {
      // One bad row fails the whole reply, and the rows decoded so far are discarded.
      return unmarshal_error(decoded.error().message());
    }
    // Builds either the record itself or the variant holding it, depending on Out, so one loop
    // serves both forms.
    rows.emplace_back(std::move(record));
  }
  return rows;
}

// Pairs a table name with its parser. Parsers for different records fit one pointer type because
// each returns the row variant.
struct TableParser {
  std::string_view table;
  Rows<td::TVTRowRecord> (*parse)(std::string_view);
};

}  // namespace

// Each parser, and its form that yields the row variant for the table
// dispatch below.
#define VT_ROW_PARSER(fn, Record, name, detail)                          \
  Rows<td::Record> fn(std::string_view reply) {                          \
    return ParseRows<td::Record, td::Record>(reply, name, detail);       \
  }                                                                      \
  namespace {                                                            \
  Rows<td::TVTRowRecord> fn##AsRows(std::string_view reply) {            \
    return ParseRows<td::Record, td::TVTRowRecord>(reply, name, detail); \
  }                                                                      \
  }

// This line defines DBParseVelmorFimEntries and the internal DBParseVelmorFimEntriesAsRows. The
// quoted name is what error messages show and is independent of the function name:
// DBParseVelmorSCACheck reports itself as DBParseVelmorScaCheck. The last argument is with_detail,
// which is true for DBParseVelmorSysOSInfo alone.
VT_ROW_PARSER(DBParseVelmorFimEntries, TVTFimEntry, "DBParseVelmorFimEntries", false)
VT_ROW_PARSER(DBParseVelmorSyncInfo, TVTSyncInfo, "DBParseVelmorSyncInfo", false)
VT_ROW_PARSER(DBParseVelmorScanInfo, TVTScanInfo, "DBParseVelmorScanInfo", false)
VT_ROW_PARSER(DBParseVelmorMetaData, TVTMetaData, "DBParseVelmorMetaData", false)
VT_ROW_PARSER(DBParseVelmorPMEvent, TVTPmEvent, "DBParseVelmorPMEvent", false)
VT_ROW_PARSER(DBParseVelmorCiscatResults, TVTCiscatResults, "DBParseVelmorCiscatResults", false)
VT_ROW_PARSER(DBParseVelmorSysHWInfo, TVTSysHWInfo, "DBParseVelmorSysHWInfo", false)
VT_ROW_PARSER(DBParseVelmorSysOSInfo, TVTSysOSInfo, "DBParseVelmorSysOSInfo", true)
VT_ROW_PARSER(DBParseVelmorSysPorts, TVTSysPorts, "DBParseVelmorSysPorts", false)
VT_ROW_PARSER(DBParseVelmorSysNetiface, TVTSysNetiface, "DBParseVelmorSysNetiface", false)
VT_ROW_PARSER(DBParseVelmorSysNetaddr, TVTSysNetaddr, "DBParseVelmorSysNetaddr", false)
VT_ROW_PARSER(DBParseVelmorSysNetproto, TVTSysNetproto, "DBParseVelmorSysNetproto", false)
VT_ROW_PARSER(DBParseVelmorSysPrograms, TVTSysPrograms, "DBParseVelmorSysPrograms", false)
VT_ROW_PARSER(DBParseVelmorSysProcesses, TVTSysProcesses, "DBParseVelmorSysProcesses", false)
VT_ROW_PARSER(DBParseVelmorSysHotfixes, TVTSysHotfixes, "DBParseVelmorSysHotfixes", false)
VT_ROW_PARSER(DBParseVelmorVulnCVEs, TVTVulnCVES, "DBParseVelmorVulnCVEs", false)
VT_ROW_PARSER(DBParseVelmorVulnMetadata, TVTVulnMetadata, "DBParseVelmorVulnMetadata", false)
VT_ROW_PARSER(DBParseVelmorSCAScanInfo, TVTSCAScanInfo, "DBParseVelmorSCAScanInfo", false)
VT_ROW_PARSER(DBParseVelmorSCACheck, TVTSCACheck, "DBParseVelmorScaCheck", false)
VT_ROW_PARSER(DBParseVelmorSCACheckRules, TVTSCACheckRules, "DBParseVelmorScaCheckRules", false)
VT_ROW_PARSER(DBParseVelmorSCACheckCompliance, TVTSCACheckCompliance,
              "DBParseVelmorScaCheckCompliance", false)
VT_ROW_PARSER(DBParseVelmorSCAPolicy, TVTSCAPolicy, "DBParseVelmorScaPolicy", false)

#undef VT_ROW_PARSER

std::optional<Rows<td::TVTRowRecord>> DBParseTableRows(std::string_view table,
                                                       std::string_view reply) {
  // A new table needs a VT_ROW_PARSER line above, an entry here and a higher count. Too low a
  // count does not compile, but too high a one does, and leaves an entry with an empty name and a
  // null function pointer.
  static constexpr std::array<TableParser, 22> kParsers = {{
      {"fim_entry", DBParseVelmorFimEntriesAsRows},
      {"sync_info", DBParseVelmorSyncInfoAsRows},
      {"scan_info", DBParseVelmorScanInfoAsRows},
      {"metadata", DBParseVelmorMetaDataAsRows},
      {"pm_event", DBParseVelmorPMEventAsRows},
      {"ciscat_results", DBParseVelmorCiscatResultsAsRows},
      {"sys_hwinfo", DBParseVelmorSysHWInfoAsRows},
      {"sys_osinfo", DBParseVelmorSysOSInfoAsRows},
      {"sys_ports", DBParseVelmorSysPortsAsRows},
      {"sys_netiface", DBParseVelmorSysNetifaceAsRows},
      {"sys_netaddr", DBParseVelmorSysNetaddrAsRows},
      {"sys_netproto", DBParseVelmorSysNetprotoAsRows},
      {"sys_programs", DBParseVelmorSysProgramsAsRows},
      {"sys_processes", DBParseVelmorSysProcessesAsRows},
      {"sys_hotfixes", DBParseVelmorSysHotfixesAsRows},
      {"vuln_cves", DBParseVelmorVulnCVEsAsRows},
      {"vuln_metadata", DBParseVelmorVulnMetadataAsRows},
      {"sca_scan_info", DBParseVelmorSCAScanInfoAsRows},
      {"sca_check", DBParseVelmorSCACheckAsRows},
      {"sca_check_rules", DBParseVelmorSCACheckRulesAsRows},
      {"sca_check_compliance", DBParseVelmorSCACheckComplianceAsRows},
      {"sca_policy", DBParseVelmorSCAPolicyAsRows},
  }};
  // Names are compared exactly, including letter case, and the reply is not looked at until one
  // matches.
  for (const auto& parser : kParsers) {
    if (parser.table == table) return parser.parse(reply);
  }
  // No value means that the table is unknown. A known table whose reply cannot be parsed returns a
  // value that holds the parser's error, so callers have to check both levels.
  return std::nullopt;
}

}  // namespace vt_common
