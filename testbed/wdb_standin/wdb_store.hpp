// The stand-in daemon's databases: one SQLite file per agent
// (<dir>/<id>.db, the ID with at least three digits, created with every
// inventory table on first use) and <dir>/global.db with the table `agent`.
//
// WdbDatabase serialises all use of its SQLite handle with its own mutex;
// WdbStore hands out databases from any thread. The global database lives
// as long as the store. Agent databases are opened on demand and at most
// `max_open` of them stay open (each holds three descriptors: the file, its
// WAL and its shared memory); the least recently used is closed first. A
// handle handed out stays valid while its holder keeps it, also after the
// store has let go of it, so a fleet of any size fits under the
// descriptor limit.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "testbed/wdb_standin/wdb_schema.hpp"
#include "toolchains/base/result.hpp"

namespace testbed {

class WdbDatabase {
 public:
  // How the file is kept: a daemon's (WAL, synced at checkpoints), or a
  // seeder's (no journal, no sync: one fast transaction per file, by a
  // process that has the file to itself).
  enum class Mode { kServe, kSeed };
  // Creates the tables the first time; a file whose stamp (its
  // user_version) shows these tables is only opened.
  [[nodiscard]] static toolchains::Result<std::unique_ptr<WdbDatabase>> Open(
      const std::string& path, const std::vector<const WdbTable*>& tables,
      Mode mode = Mode::kServe);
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

  static constexpr size_t kDefaultMaxOpen = 256;

  [[nodiscard]] static toolchains::Result<std::unique_ptr<WdbStore>> Open(
      const std::string& dir, size_t max_open = kDefaultMaxOpen);

  // The database of the agent whose ID is `id` (decimal digits only).
  [[nodiscard]] toolchains::Result<std::shared_ptr<WdbDatabase>> Agent(std::string_view id);
  [[nodiscard]] WdbDatabase& Global() { return *global_; }
  [[nodiscard]] const std::string& dir() const { return dir_; }
  // The agent databases the store keeps open now.
  [[nodiscard]] size_t OpenAgents();

  // The file of agent `number`, and the tables every agent file holds.
  [[nodiscard]] static std::string AgentPath(const std::string& dir, int64_t number);
  [[nodiscard]] static std::vector<const WdbTable*> AgentTableList();

 private:
  struct Slot {
    std::shared_ptr<WdbDatabase> db;
    std::list<int64_t>::iterator used;  // its place in recent_
  };
  WdbStore(std::string dir, std::unique_ptr<WdbDatabase> global, size_t max_open)
      : dir_(std::move(dir)), global_(std::move(global)), max_open_(std::max<size_t>(max_open, 1)) {}
  const std::string dir_;
  std::unique_ptr<WdbDatabase> global_;
  const size_t max_open_;
  std::mutex mu_;
  std::unordered_map<int64_t, Slot> agents_;  // under mu_
  std::list<int64_t> recent_;                 // most recently used first, under mu_
};

}  // namespace testbed
