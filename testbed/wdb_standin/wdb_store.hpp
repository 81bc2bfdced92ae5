// The stand-in daemon's databases: one SQLite file per agent
// (<dir>/<id>.db, the ID with at least three digits, created with every
// inventory table on first use) and <dir>/global.db with the table `agent`.
//
// WdbDatabase serialises all use of its SQLite handle with its own mutex;
// WdbStore hands out databases from any thread. Databases live as long as
// the store.
#pragma once

#include <sqlite3.h>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "testbed/wdb_standin/wdb_schema.hpp"
#include "toolchains/base/result.hpp"

namespace testbed {

class WdbDatabase {
 public:
  [[nodiscard]] static toolchains::Result<std::unique_ptr<WdbDatabase>> Open(
      const std::string& path, const std::vector<const WdbTable*>& tables);
  ~WdbDatabase();
  WdbDatabase(const WdbDatabase&) = delete;
  WdbDatabase& operator=(const WdbDatabase&) = delete;

  // Runs one SQL statement and appends its rows to `out` as a JSON array
  // text ("[]" when it has none). Fails, leaving `out` as it was, with
  // SQLite's error text, for more than one statement, or for a result
  // longer than `max_reply`.
  [[nodiscard]] toolchains::Status Query(std::string_view sql, size_t max_reply, std::string& out);

  // Inserts or replaces one row of `table`; each column takes the member of
  // `row` under its key (null or missing: NULL). Objects and arrays are
  // refused.
  [[nodiscard]] toolchains::Status InsertRow(const WdbTable& table, const nlohmann::json& row);

 private:
  explicit WdbDatabase(sqlite3* db) : db_(db) {}
  std::mutex mu_;
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> inserts_;  // by table, under mu_
};

class WdbStore {
 public:
  // Largest agent number served; bounds the files a client can create.
  static constexpr int64_t kMaxAgentNumber = 999999;

  [[nodiscard]] static toolchains::Result<std::unique_ptr<WdbStore>> Open(const std::string& dir);

  // The database of the agent whose ID is `id` (decimal digits only).
  [[nodiscard]] toolchains::Result<WdbDatabase*> Agent(std::string_view id);
  [[nodiscard]] WdbDatabase& Global() { return *global_; }
  [[nodiscard]] const std::string& dir() const { return dir_; }

 private:
  WdbStore(std::string dir, std::unique_ptr<WdbDatabase> global)
      : dir_(std::move(dir)), global_(std::move(global)) {}
  const std::string dir_;
  std::unique_ptr<WdbDatabase> global_;
  std::mutex mu_;
  std::map<int64_t, std::unique_ptr<WdbDatabase>> agents_;  // under mu_
};

}  // namespace testbed
