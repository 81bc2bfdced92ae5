// The forms in which rows are written back through the database daemon,
// one per writable table: the command prefix, the operation list that
// holds the items, and the generator that turns the rows (generic JSON
// objects, keys as sent) into items:
//   SQL insert       fim_entry, metadata, scan_info, vuln_metadata: INSERT OR
//                    REPLACE statements, each closed right after the tuple
//                    that takes it past 60000 bytes;
//   inventory save   sys_*: {"attributes": <row record>} per row;
//   CVE insert       vuln_cves: the record, then "check_pkg_existence": false;
//   check insert     sca_check: {"id": scan_id, "policy_id", "check": {...}};
//   pipe texts       sca_check_rules, sca_check_compliance, sca_policy.
// A row that is not an object, lacks a value of its form or holds one of
// the wrong kind fails the generation with its error text; items of the
// rows before it stay in the list. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "toolchains/base/result.hpp"
#include "vt_common/vt_common_typedef/db_operation.hpp"
#include "vt_common/vt_common_typedef/row_info.hpp"

namespace vt_cluster_state {

using TVTInsertRows = std::vector<vt_common_typedef::TVTRowInfoTransport>;
using TVTInsertItems = std::vector<std::string>;

struct TVTInsertForm {
  std::string_view table;
  std::string_view prefix;
  TVTInsertItems vt_common_typedef::TVTDBOperation::*items;
  toolchains::Status (*generate)(const TVTInsertRows& rows, TVTInsertItems& items);
};

[[nodiscard]] const TVTInsertForm* FindInsertForm(std::string_view table);
[[nodiscard]] const TVTInsertForm* FindInsertFormByPrefix(std::string_view prefix);

inline constexpr size_t kSqlStatementBytes = 60000;
inline constexpr std::string_view kGenerationErrorPrefix =
    "TVTClusterState:DBGenerateOperation:error - ";

}  // namespace vt_cluster_state
