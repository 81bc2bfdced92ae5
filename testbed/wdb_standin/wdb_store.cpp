#include "testbed/wdb_standin/wdb_store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "testbed/wdb_standin/wdb_json.hpp"

namespace testbed {
namespace {

using toolchains::Fail;

// Judges what SQLite left unparsed after the first statement: "select 1; " passes, while a second
// statement or a trailing comment does not.
bool OnlyBlanksOrSemicolons(std::string_view tail) {
  return tail.find_first_not_of("; \n\t\r") == std::string_view::npos;
}

// sqlite3_exec runs a whole list of statements and stops at the first failure. Its message is
// SQLite's allocation, so it is copied before sqlite3_free.
toolchains::Status Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return {};
  std::string text = error ? error : "unknown error";
  sqlite3_free(error);
  return Fail(text);
}

int BindJson(sqlite3_stmt* stmt, int index, const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return sqlite3_bind_null(stmt, index);
  if (value->is_string()) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the cached statement keeps no pointer into
    // the caller's row after InsertRow returns.
    const auto& text = value->get_ref<const std::string&>();
    return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT);
  }
  // Must come before the integer case, which also accepts unsigned numbers and would wrap them:
  // 18446744073709551615 would be stored as -1. As a double it loses precision but keeps its size.
  if (value->is_number_unsigned() && value->get<uint64_t>() > INT64_MAX) {
    return sqlite3_bind_double(stmt, index, value->get<double>());
  }
  if (value->is_number_integer()) return sqlite3_bind_int64(stmt, index, value->get<int64_t>());
  if (value->is_number_float()) return sqlite3_bind_double(stmt, index, value->get<double>());
  if (value->is_boolean()) return sqlite3_bind_int(stmt, index, value->get<bool>() ? 1 : 0);
  return SQLITE_MISMATCH;
}

// A stamp of the tables' statements, kept in a file's user_version: a file
// that already holds these tables is opened without running them again
// (opening is frequent once files are closed to make room). Never 0, the
// value of a new file.
int SchemaStamp(std::string_view statements) {
  uint32_t hash = 2166136261u;
  for (const unsigned char c : statements) hash = (hash ^ c) * 16777619u;
  // The mask keeps the value non-negative as an int, and the lowest bit makes it odd, so even a
  // hash of 0 gives 1.
  return static_cast<int>(hash & 0x7FFFFFFF) | 1;
}

// A failure reads as 0, which no stamp equals, so Open then goes on to create the tables.
int UserVersion(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version;", -1, &stmt, nullptr) != SQLITE_OK) return 0;
  const int version = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : 0;
  sqlite3_finalize(stmt);
  return version;
}

}  // namespace

toolchains::Result<std::unique_ptr<WdbDatabase>> WdbDatabase::Open(
    const std::string& path, const std::vector<const WdbTable*>& tables, Mode mode) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when the open fails; it carries the error text and
    // must still be closed. Closing a null handle does nothing.
    std::string text = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return Fail("open " + path + ": " + text);
  }
  // From here on the handle has an owner, so each early return below closes it.
  auto database = std::unique_ptr<WdbDatabase>(new WdbDatabase(db));
  // Two handles can be open on one file, when a database the store let go of is still in use and
  // the agent is asked for again. Waits up to five seconds for the other's lock instead of failing
  // at once.
  sqlite3_busy_timeout(db, 5000);
  // A daemon keeps its databases hot: a large page cache and memory-mapped
  // reads (a paged read scans the table up to its offset every time). No
  // sync: a test host that crashes loses its bed anyway, and a file closed
  // to make room then costs no wait on the disk. Small pages for a new
  // file: each of its tables takes at least one, and a fleet has many files.
  const char* setup = mode == Mode::kServe
                          ? "PRAGMA page_size=1024; PRAGMA journal_mode=WAL; "
                            "PRAGMA synchronous=OFF; PRAGMA cache_size=-65536; "
                            "PRAGMA mmap_size=268435456;"
                          : "PRAGMA page_size=1024; PRAGMA journal_mode=OFF; "
                            "PRAGMA synchronous=OFF;";
  // page_size stands first in both setups because it has no effect once the file is in WAL mode.
  if (auto set = Exec(db, setup); !set) return Fail("open " + path + ": " + set.error().message());
  std::string create;
  for (const WdbTable* table : tables) create += CreateTableStatement(*table) + ";";
  const int stamp = SchemaStamp(create);
  if (UserVersion(db) == stamp) return database;
  // The stamp is set in the same transaction as the tables, so a file that carries it also has
  // them.
  create = "BEGIN; " + create + fmt::format("PRAGMA user_version={}; COMMIT;", stamp);
  if (auto made = Exec(db, create); !made)
    return Fail("create " + path + ": " + made.error().message());
  return database;
}

WdbDatabase::~WdbDatabase() {
  // Statements go first: sqlite3_close refuses to close a handle that still has unfinalised ones.
  for (auto& [table, stmt] : inserts_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

toolchains::Status WdbDatabase::Query(std::string_view sql, size_t max_reply, std::string& out) {
  std::lock_guard lock(mu_);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // The length is passed because a string_view need not end in a zero byte.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail) !=
      SQLITE_OK) {
    return Fail(sqlite3_errmsg(db_));
  }
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> owner(stmt, sqlite3_finalize);
  // SQLite reports success with no statement for text that is blank or just a comment.
  if (stmt == nullptr) return Fail("empty statement");
  if (!OnlyBlanksOrSemicolons(std::string_view(tail, sql.data() + sql.size() - tail))) {
    return Fail("only one statement per command");
  }
  // `out` may already hold something, such as the four bytes kept for a frame's length, so the
  // limit counts from here: with 4 bytes present and a limit of 100, it may grow to 104.
  const size_t start = out.size();
  if (auto done = AppendRowsAsJson(db_, stmt, out, start + max_reply); !done) {
    out.resize(start);
    return done;
  }
  return {};
}

toolchains::Status WdbDatabase::InsertRow(const WdbTable& table, const nlohmann::json& row) {
  if (!row.is_object()) return Fail("row is not an object");
  std::lock_guard lock(mu_);
  // One prepared statement per table is kept for the life of the handle, so SQL is built and
  // parsed on the first insert alone.
  auto cached = inserts_.find(table.name);
  if (cached == inserts_.end()) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, InsertStatement(table).c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      return Fail(sqlite3_errmsg(db_));
    }
    cached = inserts_.emplace(table.name, stmt).first;
  }
  sqlite3_stmt* stmt = cached->second;
  // A row refused halfway leaves its earlier columns bound; clearing them keeps its values out of
  // this one.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  for (size_t i = 0; i < table.columns.size(); ++i) {
    auto member = row.find(table.columns[i].key);
    const nlohmann::json* value = member == row.end() ? nullptr : &*member;
    // SQLite numbers parameters from 1, the column list from 0.
    if (BindJson(stmt, static_cast<int>(i) + 1, value) != SQLITE_OK) {
      return Fail("bad value for column " + table.columns[i].name);
    }
  }
  const int rc = sqlite3_step(stmt);
  // Resetting at once ends the statement, so the cached copy holds no lock on the file between
  // inserts.
  sqlite3_reset(stmt);
  if (rc != SQLITE_DONE) return Fail(sqlite3_errmsg(db_));
  return {};
}

toolchains::Result<std::unique_ptr<WdbStore>> WdbStore::Open(const std::string& dir,
                                                               size_t max_open) {
  ::mkdir(dir.c_str(), 0750);
  // The mkdir result is not looked at: an existing directory is fine, and one that could not be
  // made shows up here, as SQLite cannot create the file.
  auto global = WdbDatabase::Open(dir + "/global.db", {&GlobalAgentTable()});
  if (!global) return std::unexpected(global.error());
  return std::unique_ptr<WdbStore>(new WdbStore(dir, std::move(*global), max_open));
}

// The width is a minimum: 7 gives 007.db, 1234 gives 1234.db.
std::string WdbStore::AgentPath(const std::string& dir, int64_t number) {
  return fmt::format("{}/{:03d}.db", dir, number);
}

std::vector<const WdbTable*> WdbStore::AgentTableList() {
  std::vector<const WdbTable*> tables;
  for (const auto& table : AgentTables()) tables.push_back(&table);
  return tables;
}

size_t WdbStore::OpenAgents() {
  std::lock_guard lock(mu_);
  return agents_.size();
}

toolchains::Result<std::shared_ptr<WdbDatabase>> WdbStore::Agent(std::string_view id) {
  // At most nine digits reach stoll, so it can neither throw nor overflow; the range is checked
  // after it. Leading zeros are dropped, so "5" and "005" share one entry.
  if (id.empty() || id.size() > 9 || id.find_first_not_of("0123456789") != std::string_view::npos) {
    return Fail("Invalid agent ID");
  }
  const int64_t number = std::stoll(std::string(id));
  if (number > kMaxAgentNumber) return Fail("Invalid agent ID");
  // Held through the opening below, so two threads asking for the same agent cannot both open it;
  // callers for other agents wait meanwhile.
  std::lock_guard lock(mu_);
  if (auto found = agents_.find(number); found != agents_.end()) {
    // splice moves the list node itself, so the iterator kept in the slot stays valid.
    recent_.splice(recent_.begin(), recent_, found->second.used);
    return found->second.db;
  }
  // Room first, so the descriptors never exceed the bound. A database still
  // in use by a command closes when that command lets go of it.
  if (agents_.size() >= max_open_) {
    // max_open_ is at least 1, so recent_ has an entry here. Map and list shrink together and stay
    // in step even if the opening below fails.
    agents_.erase(recent_.back());
    recent_.pop_back();
  }
  auto opened = WdbDatabase::Open(AgentPath(dir_, number), AgentTableList());
  if (!opened) return Fail("Cannot open agent database");
  recent_.push_front(number);
  Slot& slot = agents_[number];
  slot.db = std::move(*opened);
  slot.used = recent_.begin();
  return slot.db;
}

}  // namespace testbed
