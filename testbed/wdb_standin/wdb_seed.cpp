/*
 * Each agent gets its own database, filled with fixed sample rows under a temporary name and
 * renamed into place when complete. FillAgent writes the rows in one transaction, and
 * SeedFleetAgents repeats this for the inclusive number range. The first error ends the run, and
 * agents finished before it stay in place.
 */
#include "testbed/wdb_standin/wdb_seed.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>

#include "testbed/wdb_standin/wdb_store.hpp"

namespace testbed {
namespace {

using nlohmann::json;
using toolchains::Fail;

toolchains::Status FillAgent(WdbDatabase& db, int64_t number, int64_t time) {
  std::string ignored;
  // One transaction spares SQLite a commit per row. An early return below leaves it open, and no
  // COMMIT is sent for the rows written so far.
  if (auto begun = db.Query("BEGIN;", 64, ignored); !begun) return begun;
  for (const char* component : {"fim_file", "syscollector-packages"}) {
    const json row = {{"component", component},   {"last_attempt", time},
                      {"last_completion", time},   {"n_attempts", 1},
                      {"n_completions", 1},        {"last_manager_checksum", ""},
                      {"last_agent_checksum", ""}};
    if (auto put = db.InsertRow(*FindAgentTable("sync_info"), row); !put) return put;
  }
  for (int n = 1; n <= kFleetFimRows; ++n) {
    // The path is the primary key of fim_entry, so n has to be part of it or the rows would
    // replace one another. Agent 7 with n = 2 gets /etc/fleet/007/file2.conf, date time + 2 and
    // size 200.
    const std::string path = fmt::format("/etc/fleet/{:03d}/file{}.conf", number, n);
    const json row = {{"full_path", path},  {"file", path},        {"type", "file"},
                      {"date", time + n},   {"changes", 1},        {"size", 100 * n},
                      {"perm", "rw-r--r--"}, {"uid", "0"},          {"gid", "0"},
                      {"md5", fmt::format("md5-{}-{}", number, n)},
                      {"sha1", fmt::format("sha1-{}-{}", number, n)}, {"uname", "root"}};
    if (auto put = db.InsertRow(*FindAgentTable("fim_entry"), row); !put) return put;
  }
  return db.Query("COMMIT;", 64, ignored);
}

}  // namespace

toolchains::Status SeedFleetAgents(const std::string& dir, int64_t first, int64_t last,
                                   int64_t time) {
  // Both ends are inclusive, so equal numbers seed one agent.
  if (first < 0 || last > WdbStore::kMaxAgentNumber || first > last) {
    return Fail(fmt::format("agents {}-{}: out of 0-{}", first, last, WdbStore::kMaxAgentNumber));
  }
  ::mkdir(dir.c_str(), 0750);
  const auto tables = WdbStore::AgentTableList();
  for (int64_t number = first; number <= last; ++number) {
    const std::string path = WdbStore::AgentPath(dir, number);
    const std::string temp = path + ".seeding";
    // A file left by an interrupted run would otherwise be opened again with its old content.
    std::remove(temp.c_str());
    {
      auto db = WdbDatabase::Open(temp, tables, WdbDatabase::Mode::kSeed);
      if (!db) return std::unexpected(db.error());
      if (auto filled = FillAgent(**db, number, time); !filled) {
        return Fail(fmt::format("agent {}: {}", number, filled.error().message()));
      }
    }  // closed before it is renamed into place
    // The rename replaces an existing database of this agent, so seeding a number again starts it
    // afresh.
    if (std::rename(temp.c_str(), path.c_str()) != 0) return Fail("rename " + temp);
  }
  return {};
}

}  // namespace testbed
