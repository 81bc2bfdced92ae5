/*
 * A command is taken apart word by word from the left: WdbAnswer reads the target, and AgentReply
 * or GlobalReply reads the rest and picks the database from the store. Raw SQL goes through
 * SqlReply, which appends rows straight to the reply. The inventory and assessment operations are
 * looked up in kOperations, turned into one JSON row by PipeRow or JsonRow, and written by
 * InsertReply under the schema of the table. A null row means that the item lacked the expected
 * form, and it becomes a syntax error before the database is touched.
 */
#include "testbed/wdb_standin/wdb_commands.hpp"

#include <array>
#include <vector>

namespace testbed {
namespace {

using nlohmann::json;

constexpr std::string_view kSqlError = "err Cannot execute SQL query: ";
constexpr std::string_view kBadSyntax = "err Invalid DB query syntax";
constexpr std::string_view kBadJson = "err Invalid JSON syntax";

enum class Form { kSave, kVulnInsert, kScaCheck, kRules, kCompliance, kPolicy };

struct Operation {
  std::string_view prefix;
  std::string_view table;
  Form form;
};

// The order of entries does not matter, although "sca insert" is a prefix of three others:
// AgentReply also demands a blank right after the prefix. A table named here has to exist in
// AgentTables(), because InsertReply dereferences the lookup result directly.
constexpr std::array<Operation, 14> kOperations = {{
    {"syscollector_osinfo save2", "sys_osinfo", Form::kSave},
    {"syscollector_ports save2", "sys_ports", Form::kSave},
    {"syscollector_processes save2", "sys_processes", Form::kSave},
    {"syscollector_hotfixes save2", "sys_hotfixes", Form::kSave},
    {"syscollector_packages save2", "sys_programs", Form::kSave},
    {"syscollector_hwinfo save2", "sys_hwinfo", Form::kSave},
    {"syscollector_network_address save2", "sys_netaddr", Form::kSave},
    {"syscollector_network_iface save2", "sys_netiface", Form::kSave},
    {"syscollector_network_protocol save2", "sys_netproto", Form::kSave},
    {"vuln_cves insert", "vuln_cves", Form::kVulnInsert},
    {"sca insert", "sca_check", Form::kScaCheck},
    {"sca insert_rules", "sca_check_rules", Form::kRules},
    {"sca insert_compliance", "sca_check_compliance", Form::kCompliance},
    {"sca insert_policy", "sca_policy", Form::kPolicy},
}};

// Splits off the first word: ("agent 7 sql x") -> "agent", rest "7 sql x".
std::string_view TakeWord(std::string_view& text) {
  const size_t blank = text.find(' ');
  std::string_view word = text.substr(0, blank);
  text = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
  return word;
}

// Appends "ok " and the rows (the bulk of all traffic: built in place), or
// the error reply.
void SqlReply(WdbDatabase& db, std::string_view sql, size_t max_reply, std::string& out) {
  // The reply may already hold headroom bytes, and a query can fail after some rows were appended.
  // Cutting back to this size drops "ok " and partial rows but keeps the headroom.
  const size_t start = out.size();
  out += "ok ";
  if (auto done = db.Query(sql, max_reply, out); !done) {
    out.resize(start);
    out += kSqlError;
    out += done.error().message();
  }
}

std::string InsertReply(WdbDatabase& db, std::string_view table, const json& row) {
  const WdbTable* schema = table == "agent" ? &GlobalAgentTable() : FindAgentTable(table);
  if (auto done = db.InsertRow(*schema, row); !done) {
    return std::string(kSqlError) + done.error().message();
  }
  return "ok";
}

// "a | b | c | d": `left` fields from the left, `right` from the right, the
// middle field takes what remains (with any " | " inside it).
std::vector<std::string> SplitPipes(std::string_view text, size_t left, size_t right) {
  // With left 3 and right 2, "n | f | p | a | b | r | h" gives n, f, p, then "a | b", then r, h:
  // six fields. Text with too few separators gives fewer fields instead of an error, so callers
  // must check the count.
  constexpr std::string_view kSep = " | ";
  std::vector<std::string> head, tail;
  for (size_t i = 0; i < left; ++i) {
    const size_t at = text.find(kSep);
    if (at == std::string_view::npos) break;
    head.emplace_back(text.substr(0, at));
    text.remove_prefix(at + kSep.size());
  }
  for (size_t i = 0; i < right; ++i) {
    const size_t at = text.rfind(kSep);
    if (at == std::string_view::npos) break;
    // The scan runs from the right, so each field goes in front of those found before it to
    // restore the text order.
    tail.insert(tail.begin(), std::string(text.substr(at + kSep.size())));
    text = text.substr(0, at);
  }
  head.emplace_back(text);
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// An ID becomes a JSON integer when the whole text is a number: "12" gives 12, while "12a" stays
// text because stoll used two of its three characters. Empty or overflowing text makes stoll throw
// and stays text too.
json IdValue(const std::string& text) {
  try {
    size_t used = 0;
    const long long value = std::stoll(text, &used);
    if (used == text.size()) return value;
  } catch (...) {
  }
  return text;
}

// The row of a pipe text, or null when it has too few fields.
json PipeRow(Form form, std::string_view item) {
  if (form == Form::kPolicy) {
    auto f = SplitPipes(item, 3, 2);
    // Three fields from the left, two from the right and the middle make six; a separator inside
    // the description does not change that count.
    if (f.size() != 6) return nullptr;
    return {{"name", f[0]},        {"file", f[1]},       {"id", f[2]},
            {"description", f[3]}, {"references", f[4]}, {"hash_file", f[5]}};
  }
  // Nothing is split from the right, so the third field keeps further separators: "5 | f | a | b"
  // gives 5, "f" and "a | b".
  auto f = SplitPipes(item, 2, 0);
  if (f.size() != 3) return nullptr;
  if (form == Form::kRules) return {{"id_check", IdValue(f[0])}, {"type", f[1]}, {"rule", f[2]}};
  return {{"id_check", IdValue(f[0])}, {"key", f[1]}, {"value", f[2]}};
}

// The row of a JSON item, or null when the item does not have the form.
json JsonRow(Form form, const json& item) {
  if (!item.is_object()) return nullptr;
  if (form == Form::kVulnInsert) return item;
  if (form == Form::kSave) {
    auto attributes = item.find("attributes");
    // The row is the inner "attributes" object; the other members of the item are not stored.
    return attributes != item.end() && attributes->is_object() ? *attributes : json(nullptr);
  }
  auto check = item.find("check");  // Form::kScaCheck
  if (check == item.end() || !check->is_object()) return nullptr;
  json row = *check;
  // Both IDs sit beside "check" in the item, not in it. They overwrite members of the same name in
  // the check, and an absent one is stored as null.
  row["scan_id"] = item.value("id", json(nullptr));
  row["policy_id"] = item.value("policy_id", json(nullptr));
  return row;
}

std::string OperationReply(WdbDatabase& db, const Operation& op, std::string_view item) {
  json row;
  if (op.form == Form::kRules || op.form == Form::kCompliance || op.form == Form::kPolicy) {
    row = PipeRow(op.form, item);
  } else {
    // With exceptions turned off, malformed text yields a discarded value. That keeps bad JSON
    // apart from valid JSON of the wrong shape, such as "[]", which gets the syntax error below.
    json parsed = json::parse(item, nullptr, false);
    if (parsed.is_discarded()) return std::string(kBadJson);
    row = JsonRow(op.form, parsed);
  }
  if (row.is_null()) return std::string(kBadSyntax);
  return InsertReply(db, op.table, row);
}

void AgentReply(WdbStore& store, std::string_view rest, size_t max_reply, std::string& out) {
  std::string_view id = TakeWord(rest);
  auto db = store.Agent(id);
  if (!db) {
    out += "err " + db.error().message();
    return;
  }
  if (rest.starts_with("sql ")) return SqlReply(**db, rest.substr(4), max_reply, out);
  for (const auto& op : kOperations) {
    if (!rest.starts_with(op.prefix)) continue;
    // "sca insert_rules 5 | f | x" starts with "sca insert", but the next character is '_', so the
    // search goes on to the longer entry. A command that ends at its prefix has no item and falls
    // through to the syntax error.
    if (rest.size() <= op.prefix.size() || rest[op.prefix.size()] != ' ') continue;
    out += OperationReply(**db, op, rest.substr(op.prefix.size() + 1));
    return;
  }
  out += kBadSyntax;
}

std::string GlobalReply(WdbStore& store, std::string_view rest, size_t max_reply) {
  std::string_view verb = TakeWord(rest);
  std::string out;
  if (verb == "sql") {
    SqlReply(store.Global(), rest, max_reply, out);
    return out;
  }
  if (verb == "get-agent-info") {
    // At most nine digits keep stoll in range, and digits alone mean that no other SQL text
    // reaches the statement. The number is written afresh, so "007" asks for id 7.
    if (rest.empty() || rest.size() > 9 ||
        rest.find_first_not_of("0123456789") != std::string_view::npos) {
      return "err Invalid agent ID";
    }
    const std::string sql =
        "SELECT * FROM agent WHERE id = " + std::to_string(std::stoll(std::string(rest)));
    SqlReply(store.Global(), sql, max_reply, out);
    return out;
  }
  if (verb == "update-agent-data") {
    json record = json::parse(rest, nullptr, false);
    if (record.is_discarded()) return std::string(kBadJson);
    // The integer ID is required here because "id" is the primary key that decides which row is
    // replaced.
    if (!record.is_object() || !record.contains("id") || !record["id"].is_number_integer()) {
      return std::string(kBadSyntax);
    }
    return InsertReply(store.Global(), "agent", record);
  }
  return std::string(kBadSyntax);
}

}  // namespace

std::string WdbAnswer(WdbStore& store, std::string_view command, size_t max_reply,
                      size_t headroom) {
  // Agent replies are built directly behind the headroom, which spares copying large row sets;
  // global replies are built apart and then appended.
  std::string reply(headroom, '\0');
  std::string_view rest = command;
  std::string_view target = TakeWord(rest);
  if (target == "agent") {
    AgentReply(store, rest, max_reply, reply);
  } else if (target == "global") {
    reply += GlobalReply(store, rest, max_reply);
  } else {
    reply += kBadSyntax;
  }
  return reply;
}

}  // namespace testbed
