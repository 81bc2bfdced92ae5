// The tables of the stand-in database daemon. Each agent database holds one
// table per inventory row record, its columns named by the record's JSON
// keys (the vulnerability metadata columns in capitals, as the manager
// names them) and typed by the field kinds: TEXT, INTEGER or REAL. The
// global database holds the table `agent` with the fields of TVTAgentInfo.
// Stateless after first use; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vt_common/vt_common_typedef/record_fields.hpp"

namespace testbed {

struct WdbColumn {
  std::string name;  // the column's name in the database
  std::string key;   // the JSON key of the record field it holds
  vt_common_typedef::TVTFieldKind kind;
};

struct WdbTable {
  std::string name;
  std::vector<WdbColumn> columns;
  std::string primary_key;  // a column name, or empty
};

[[nodiscard]] const std::vector<WdbTable>& AgentTables();
[[nodiscard]] const WdbTable* FindAgentTable(std::string_view name);
[[nodiscard]] const WdbTable& GlobalAgentTable();

// CREATE TABLE IF NOT EXISTS ... with every identifier quoted.
[[nodiscard]] std::string CreateTableStatement(const WdbTable& table);
// INSERT OR REPLACE INTO ... VALUES (?, ...) over every column.
[[nodiscard]] std::string InsertStatement(const WdbTable& table);
[[nodiscard]] std::string QuoteIdentifier(std::string_view name);

}  // namespace testbed
