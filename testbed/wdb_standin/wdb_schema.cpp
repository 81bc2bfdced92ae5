/*
 * Table layouts are derived from the record types, so a field added to a record becomes a column
 * without a change here. TableOf walks the fields of a record, AgentTables and GlobalAgentTable
 * build their layouts once and keep them, and the statement builders turn a layout into SQL.
 * Columns keep the field order throughout, which ties each placeholder of an insert to its column.
 */
#include "testbed/wdb_standin/wdb_schema.hpp"

#include <cctype>
#include <map>

#include "vt_common/vt_common_typedef/agent_info.hpp"
#include "vt_common/vt_common_typedef/row_record.hpp"

namespace testbed {
namespace {

namespace td = vt_common_typedef;

// Natural keys of the tables whose rows the manager replaces in place.
const std::map<std::string_view, std::string_view>& PrimaryKeys() {
  static const std::map<std::string_view, std::string_view> keys = {
      {"fim_entry", "full_path"},
      {"metadata", "key"},
      {"scan_info", "module"},
      {"sync_info", "component"},
  };
  return keys;
}

template <typename Record>
WdbTable TableOf(std::string_view name, bool capital_columns) {
  WdbTable table{std::string(name), {}, {}};
  td::ForEachField<Record>([&](const auto& field) {
    std::string column(field.key);
    if (capital_columns) {
      for (char& c : column) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The key keeps the record's spelling even when the column name is in capitals, so JSON
    // members can still be matched to columns.
    table.columns.push_back({column, std::string(field.key), field.kind()});
  });
  return table;
}

const char* SqlType(td::TVTFieldKind kind) {
  switch (kind) {
    case td::TVTFieldKind::kText:
      return "TEXT";
    case td::TVTFieldKind::kInteger:
      return "INTEGER";
    case td::TVTFieldKind::kNumber:
      return "REAL";
  }
  // Reached only by a value outside the enumerators.
  return "TEXT";
}

}  // namespace

const std::vector<WdbTable>& AgentTables() {
  static const std::vector<WdbTable> tables = [] {
    std::vector<WdbTable> all;
    td::ForEachRowType([&](auto type) {
      using Record = typename decltype(type)::type;
      WdbTable table = TableOf<Record>(Record::kTable, Record::kTable == "vuln_metadata");
      // A table without an entry gets no primary key. INSERT OR REPLACE then finds no conflict in
      // it, and repeated saves add rows instead of replacing them.
      if (auto key = PrimaryKeys().find(Record::kTable); key != PrimaryKeys().end()) {
        table.primary_key = key->second;
      }
      all.push_back(std::move(table));
    });
    return all;
  }();
  return tables;
}

const WdbTable* FindAgentTable(std::string_view name) {
  for (const auto& table : AgentTables()) {
    // The pointer refers into the static list, which is not changed once built, so it stays valid
    // until static objects are destroyed at exit. The match is exact, including case.
    if (table.name == name) return &table;
  }
  return nullptr;
}

const WdbTable& GlobalAgentTable() {
  static const WdbTable table = [] {
    WdbTable agent = TableOf<td::TVTAgentInfo>("agent", false);
    agent.primary_key = "id";
    return agent;
  }();
  return table;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    // SQL escapes a quote inside a quoted identifier by doubling it: a"b becomes "a""b".
    if (c == '"') out += '"';
  }
  return out + "\"";
}

std::string CreateTableStatement(const WdbTable& table) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + QuoteIdentifier(table.name) + " (";
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const auto& column = table.columns[i];
    if (i > 0) sql += ", ";
    sql += QuoteIdentifier(column.name) + " " + SqlType(column.kind);
    // The comparison uses the column name, not the JSON key, so a key for a table with capital
    // columns has to be given in capitals.
    if (column.name == table.primary_key) sql += " PRIMARY KEY";
  }
  return sql + ")";
}

std::string InsertStatement(const WdbTable& table) {
  // For table t with columns a and b this gives INSERT OR REPLACE INTO "t" ("a", "b") VALUES (?,
  // ?). Values must be bound in the order of table.columns.
  std::string sql = "INSERT OR REPLACE INTO " + QuoteIdentifier(table.name) + " (";
  std::string marks;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    if (i > 0) {
      sql += ", ";
      marks += ", ";
    }
    sql += QuoteIdentifier(table.columns[i].name);
    marks += "?";
  }
  return sql + ") VALUES (" + marks + ")";
}

}  // namespace testbed
