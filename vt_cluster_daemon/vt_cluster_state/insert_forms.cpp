/*
 * Turns rows of generic JSON into the command items that write them back, using a constant table
 * that ties each table name to a command prefix, a generator and the operation list the items go
 * into. A caller looks the form up, then calls its generator with the rows and that list. The
 * record generators copy a row into a typed record and encode it again, while the SQL and pipe
 * generators build text straight from the JSON values. Every generator takes the rows in order and
 * returns at the first one it refuses, leaving in the list what it had already pushed.
 */
#include "vt_cluster_daemon/vt_cluster_state/insert_forms.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>

#include "vt_common/vt_common_typedef/row_record.hpp"

namespace vt_cluster_state {
namespace {

namespace td = vt_common_typedef;
using nlohmann::json;
using toolchains::Fail;
using toolchains::Status;

Status GenerationError(std::string_view text) {
  return Fail(std::string(kGenerationErrorPrefix) + std::string(text));
}

Status BadValue(std::string_view key, std::string_view table) {
  return GenerationError(fmt::format("Invalid value for {} in {} row", key, table));
}

Status NotAMap() { return GenerationError("Failed to cast row data to map"); }

// Returns null for an absent key, so callers refuse a missing value and one of the wrong kind in a
// single test with the same error text. The pointer refers into the row and lasts only as long as
// the row is unchanged.
const json* Member(const json& row, std::string_view key) {
  auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

// A number without decimals: exact for a JSON integer, rounded otherwise.
std::string WholeNumber(const json& value) {
  // The unsigned test must come first: is_number_integer is also true for unsigned values, and one
  // above the int64 range would come out negative if read as int64.
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  // Exact ties go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
  return fmt::format("{:.0f}", value.get<double>());
}

// Rebuilds a record from a row: every field from the key of its name, a
// text from a JSON string, a number from a JSON number.
template <typename Record>
Status StrictRecord(const json& row, std::string_view table, Record& out) {
  Status status;
  td::ForEachField<Record>([&](const auto& field) {
    // The field visitor has no early exit here, so after the first bad field the remaining visits
    // do nothing. This keeps the error on the first bad field in record order.
    if (!status) return;
    const json* value = Member(row, field.key);
    auto& member = out.*field.member;
    using Member = std::decay_t<decltype(member)>;
    if constexpr (std::is_same_v<Member, std::string>) {
      if (value == nullptr || !value->is_string()) return void(status = BadValue(field.key, table));
      member = value->template get<std::string>();
    } else if constexpr (std::is_same_v<Member, double>) {
      // An integer is accepted for a double member too, so 4 and 4.0 are read alike.
      if (value == nullptr || !value->is_number()) return void(status = BadValue(field.key, table));
      member = value->template get<double>();
    } else {
      // An integer member also takes a float that has no fraction: 4.0 passes because it equals
      // its int64 value, while 2.5 turns into 2 and is refused.
      const bool whole =
          value != nullptr &&
          (value->is_number_integer() ||
           (value->is_number_float() &&
            value->template get<double>() == static_cast<double>(value->template get<int64_t>())));
      if (!whole) return void(status = BadValue(field.key, table));
      member = value->template get<int64_t>();
    }
  });
  // After a failure the record holds the fields copied before the bad one, so callers drop it.
  return status;
}

// Encodes first and pushes only on success, so a failed record leaves no partial item. Encoding
// can fail even for a row that passed StrictRecord, because NaN and infinity count as JSON numbers
// but cannot be written.
template <typename Encodable>
Status AppendEncoded(const Encodable& record, std::string_view what, TVTInsertItems& items) {
  auto text = td::EncodeJson(record);
  if (!text)
    return GenerationError(fmt::format("Failed to marshal {}: {}", what, text.error().message()));
  items.push_back(std::move(*text));
  return {};
}

// Only the record's own fields are copied, so extra keys in a row vanish and the output follows
// the record's field order, not the row's.
template <typename Record>
Status InventorySave(const TVTInsertRows& rows, TVTInsertItems& items) {
  for (const auto& transport : rows) {
    if (!transport.Row.is_object()) return NotAMap();
    // A new wrapper for each row keeps values of one row from reaching the next.
    td::TVTSysCollectorWrapper<Record> wrapper;
    if (auto built = StrictRecord(transport.Row, Record::kTable, wrapper.Attributes); !built) {
      return built;
    }
    if (auto added = AppendEncoded(wrapper, Record::kTable, items); !added) return added;
  }
  return {};
}

// Only the CVE part is filled from the row; whatever else the insert type encodes keeps its
// default value.
Status VulnInsert(const TVTInsertRows& rows, TVTInsertItems& items) {
  for (const auto& transport : rows) {
    if (!transport.Row.is_object()) return NotAMap();
    td::TVTVulnCVESInsert insert;
    if (auto built = StrictRecord(transport.Row, "vuln_cves", insert.CVE); !built) return built;
    if (auto added = AppendEncoded(insert, "vuln_cves", items); !added) return added;
  }
  return {};
}

// Reads scan_id and policy_id from the same flat row as the check itself. The scan's number
// becomes the outer id and the row's own id stays inside the check: scan_id 7 with id 3 gives
// "id":7 outside and "id":3 inside.
Status CheckInsert(const TVTInsertRows& rows, TVTInsertItems& items) {
  for (const auto& transport : rows) {
    const json& row = transport.Row;
    if (!row.is_object()) return NotAMap();
    td::TVTSCACheckInsert insert;
    const json* scan_id = Member(row, "scan_id");
    const json* policy_id = Member(row, "policy_id");
    if (scan_id == nullptr || !scan_id->is_number()) return BadValue("scan_id", "sca_check");
    if (policy_id == nullptr || !policy_id->is_string()) return BadValue("policy_id", "sca_check");
    insert.ScanId = scan_id->get<double>();
    insert.PolicyId = policy_id->get<std::string>();
    if (auto built = StrictRecord(row, "sca_check", insert.Check); !built) return built;
    // Encoding errors name sca_check_data, whereas bad values above name sca_check; the tests
    // compare both texts exactly.
    if (auto added = AppendEncoded(insert, "sca_check_data", items); !added) return added;
  }
  return {};
}

// One value of a tuple: in double quotes, a text with its double quotes
// doubled, a number without decimals.
Status AppendSqlValue(const json* value, bool numeric, std::string_view key, std::string_view table,
                      std::string& tuple) {
  if (value == nullptr || (numeric ? !value->is_number() : !value->is_string())) {
    return BadValue(key, table);
  }
  tuple += '"';
  if (numeric) {
    tuple += WholeNumber(*value);
  } else {
    // Doubling keeps a quote inside the text from ending the value: a"b is written as "a""b".
    for (char c : value->get_ref<const std::string&>()) {
      tuple += c;
      if (c == '"') tuple += '"';
    }
  }
  tuple += '"';
  return {};
}

// The column is the name written in the SQL and the key is the name looked up in the row. They are
// kept apart because they differ for vuln_metadata.
struct SqlColumn {
  std::string column;
  std::string_view key;
  bool numeric;
};

// Each record type has its own list, built once at the first call; the language makes that
// initialisation thread-safe. Column order is the record's field order, which the head and every
// tuple share.
template <typename Record>
const std::vector<SqlColumn>& SqlColumns() {
  static const std::vector<SqlColumn> columns = [] {
    std::vector<SqlColumn> all;
    td::ForEachField<Record>([&](const auto& field) {
      std::string column(field.key);
      if (Record::kTable == "vuln_metadata") {  // the daemon's columns are in capitals
        // The cast to unsigned char is required, since toupper is undefined for negative char
        // values.
        for (char& c : column) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      all.push_back({column, field.key, field.kind() != td::TVTFieldKind::kText});
    });
    return all;
  }();
  return columns;
}

// Packs as many tuples into a statement as the size limit allows. A refused row returns before the
// open statement is pushed, so only statements already closed are in the list then.
template <typename Record>
Status SqlInsert(const TVTInsertRows& rows, TVTInsertItems& items) {
  const auto& columns = SqlColumns<Record>();
  std::string head = fmt::format("INSERT OR REPLACE INTO {} (", Record::kTable);
  for (size_t i = 0; i < columns.size(); ++i) head += (i ? ", " : "") + columns[i].column;
  head += ") VALUES ";
  std::string statement = head;
  size_t gathered = 0;  // bytes of the tuples in `statement`
  for (size_t r = 0; r < rows.size(); ++r) {
    const json& row = rows[r].Row;
    if (!row.is_object()) return NotAMap();
    std::string tuple = "(";
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) tuple += ", ";
      const auto& column = columns[i];
      if (auto added = AppendSqlValue(Member(row, column.key), column.numeric, column.key,
                                      Record::kTable, tuple);
          !added) {
        return added;
      }
    }
    tuple += ')';
    // A tuple has at least its parentheses, so a count above zero means the statement already
    // holds one and needs a separator.
    if (gathered > 0) statement += ", ";
    statement += tuple;
    gathered += tuple.size();
    // The test follows the append, so a statement may pass the limit by part of one tuple: 59990
    // bytes stay open, and 20 more make 60010 and close it. The head and the separators are not
    // counted. The last row closes whatever is left.
    if (gathered > kSqlStatementBytes || r + 1 == rows.size()) {
      items.push_back(std::move(statement));
      // The string was moved from and has to be set to the head again before the next tuple.
      statement = head;
      gathered = 0;
    }
  }
  return {};
}

// The values of `keys` joined by " | "; the first is a number when
// `first_is_number`, every other one a text.
Status PipeText(const json& row, std::string_view table,
                std::initializer_list<std::string_view> keys, bool first_is_number,
                TVTInsertItems& items) {
  if (!row.is_object()) return NotAMap();
  std::string text;
  bool first = true;
  for (std::string_view key : keys) {
    const json* value = Member(row, key);
    // Only the first key can be a number; the flag is cleared after it, so a number under a later
    // key is refused.
    const bool number = first && first_is_number;
    if (value == nullptr || (number ? !value->is_number() : !value->is_string())) {
      return BadValue(key, table);
    }
    if (!first) text += " | ";
    text += number ? WholeNumber(*value) : value->get<std::string>();
    first = false;
  }
  // Reached only when every key had a usable value, so no shortened line is pushed.
  items.push_back(std::move(text));
  return {};
}

Status RulesText(const TVTInsertRows& rows, TVTInsertItems& items) {
  for (const auto& t : rows) {
    if (auto done = PipeText(t.Row, "sca_check_rules", {"id_check", "type", "rule"}, true, items);
        !done) {
      return done;
    }
  }
  return {};
}

Status ComplianceText(const TVTInsertRows& rows, TVTInsertItems& items) {
  for (const auto& t : rows) {
    if (auto done =
            PipeText(t.Row, "sca_check_compliance", {"id_check", "key", "value"}, true, items);
        !done) {
      return done;
    }
  }
  return {};
}

// All six values are texts here, the id included, so a numeric id is refused.
Status PolicyText(const TVTInsertRows& rows, TVTInsertItems& items) {
  for (const auto& t : rows) {
    if (auto done = PipeText(t.Row, "sca_policy",
                             {"name", "file", "id", "description", "references", "hash_file"},
                             false, items);
        !done) {
      return done;
    }
  }
  return {};
}

using Op = td::TVTDBOperation;

// The array size must equal the number of entries: too many do not compile, but too few would
// leave blank forms with a null generator that an empty name would match. The member pointer picks
// the list inside whatever operation the caller passes.
constexpr std::array<TVTInsertForm, 18> kForms = {{
    {"fim_entry", "sql", &Op::Queries, SqlInsert<td::TVTFimEntry>},
    {"metadata", "sql", &Op::Queries, SqlInsert<td::TVTMetaData>},
    {"scan_info", "sql", &Op::Queries, SqlInsert<td::TVTScanInfo>},
    {"vuln_metadata", "sql", &Op::Queries, SqlInsert<td::TVTVulnMetadata>},
    {"sys_osinfo", "syscollector_osinfo save2", &Op::SYSOSInfo, InventorySave<td::TVTSysOSInfo>},
    {"sys_ports", "syscollector_ports save2", &Op::SYSPorts, InventorySave<td::TVTSysPorts>},
    {"sys_processes", "syscollector_processes save2", &Op::SYSProcceses,
     InventorySave<td::TVTSysProcesses>},
    {"sys_hotfixes", "syscollector_hotfixes save2", &Op::SYSOSInfoHotfixes,
     InventorySave<td::TVTSysHotfixes>},
    {"sys_programs", "syscollector_packages save2", &Op::SYSPrograms,
     InventorySave<td::TVTSysPrograms>},
    {"sys_hwinfo", "syscollector_hwinfo save2", &Op::SYSHWInfo, InventorySave<td::TVTSysHWInfo>},
    {"sys_netaddr", "syscollector_network_address save2", &Op::SYSNetAddress,
     InventorySave<td::TVTSysNetaddr>},
    {"sys_netiface", "syscollector_network_iface save2", &Op::SYSNetIface,
     InventorySave<td::TVTSysNetiface>},
    {"sys_netproto", "syscollector_network_protocol save2", &Op::SYSNetProto,
     InventorySave<td::TVTSysNetproto>},
    {"vuln_cves", "vuln_cves insert", &Op::VulnCVEInsertions, VulnInsert},
    {"sca_check", "sca insert", &Op::SCACheckInsertions, CheckInsert},
    {"sca_check_rules", "sca insert_rules", &Op::SCARulesInsertions, RulesText},
    {"sca_check_compliance", "sca insert_compliance", &Op::SCAComplianceInsertions, ComplianceText},
    {"sca_policy", "sca insert_policy", &Op::SCAPolicyInsertions, PolicyText},
}};

}  // namespace

// Needs an exact name and gives null for a table without a form. The result points into constant
// storage, so it stays valid for the whole run and must not be freed.
const TVTInsertForm* FindInsertForm(std::string_view table) {
  for (const auto& form : kForms) {
    if (form.table == table) return &form;
  }
  return nullptr;
}

// Four forms share the prefix "sql" and the first, fim_entry, is returned for it. That is enough
// to find the list, as all four use Queries, but not to tell the table.
const TVTInsertForm* FindInsertFormByPrefix(std::string_view prefix) {
  for (const auto& form : kForms) {
    if (form.prefix == prefix) return &form;
  }
  return nullptr;
}

}  // namespace vt_cluster_state
