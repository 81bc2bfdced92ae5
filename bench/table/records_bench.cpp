// The master's writes of global agent records: 10,000 records, each newer
// than the one last written for its agent, through the compare-and-write
// path (GlobalAgentSyncInfoCompareWrite: the key-map check, the comparison
// with the last record written, "global update-agent-data" to the stand-in
// database daemon), against the same records upserted straight into SQLite
// in the same run, one statement per record as they would arrive.
//
//   global_update_vs_sqlite_ratio  records/s through the master's path /
//                                  records/s of direct upserts (medians of
//                                  five repetitions; printed by main in
//                                  table_bench.cpp)
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <array>
#include <filesystem>

#include "testbed/wdb_standin/wdb_schema.hpp"
#include "testbed/wdb_standin/wdb_standin.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace {

namespace td = vt_common_typedef;
constexpr int kRecords = 10000;

// Agent i's record in round `round`: the keep-alive moves on every round.
td::TVTAgentInfo SampleRecord(int i, int64_t round) {
  td::TVTAgentInfo r;
  r.Id = i;
  r.Name = fmt::format("agent{}", i);
  r.Ip = fmt::format("10.{}.{}.{}", i / 65536, i / 256 % 256, i % 256);
  r.RegisterIp = "any";
  r.InternalKey = fmt::format("{:064x}", i * 11400714819323198485ull);
  r.OsName = "Ubuntu";
  r.OsVersion = "22.04.3 LTS";
  r.OsMajor = "22";
  r.OsMinor = "04";
  r.OsCodeName = "jammy";
  r.OsPlatform = "ubuntu";
  r.OsUname = "Linux |web | 5.15.0-91-generic | x86_64";
  r.OsArch = "x86_64";
  r.Version = "v4.1.0";
  r.ConfigSum = fmt::format("{:032x}", i * 2654435761ull);
  r.MergedSum = r.ConfigSum;
  r.ManagerHost = "worker-1";
  r.NodeName = "node02";
  r.DateAdd = 1700000000 + i;
  r.LastKeepAlive = 1765000000 + round * 60 + i % 60;
  r.Group = "default";
  r.SyncStatus = "synced";
  r.ConnectionStatus = "active";
  return r;
}

struct RecordsBed {
  std::string root;
  std::unique_ptr<testbed::WdbStandIn> standin;
  std::unique_ptr<vt_cluster_state::TVTClusterState> state;

  RecordsBed() {
    char pattern[] = "/tmp/vt_records_bench_XXXXXX";
    root = ::mkdtemp(pattern);
    std::filesystem::create_directories(root + "/queue/db");
    state = std::make_unique<vt_cluster_state::TVTClusterState>([](int, std::string_view) {},
                                                                vt_constants::TevraPaths{root});
    standin = std::move(*testbed::WdbStandIn::Start(state->Paths.WdbSocket(), root + "/data"));
    toolchains::MutexLock lock(&state->ClientKeysMux);
    for (int i = 1; i <= kRecords; ++i) state->ClientKeysMap[fmt::format("{:03d}", i)] = "line";
  }
  ~RecordsBed() {
    state.reset();
    standin.reset();
    std::filesystem::remove_all(root);
  }
};

RecordsBed& TheRecordsBed() {
  static RecordsBed bed;
  return bed;
}

// Round `round` of all records, as the master receives them from a worker.
std::vector<td::TVTGlobalAgentSyncInfoTransport> Round(int64_t round) {
  std::vector<td::TVTGlobalAgentSyncInfoTransport> received;
  for (int i = 1; i <= kRecords; ++i) received.push_back({SampleRecord(i, round), "198.18.0.71"});
  return received;
}

void BM_GlobalUpdateThroughMaster(benchmark::State& s) {
  RecordsBed& bed = TheRecordsBed();
  static int64_t next = 0;  // every round is newer than the last, across repetitions
  for (auto _ : s) {
    s.PauseTiming();
    const auto received = Round(next++);
    s.ResumeTiming();
    for (const auto& r : received) bed.state->GlobalAgentSyncInfoCompareWrite(r);
  }
  toolchains::MutexLock lock(&bed.state->AgentSyncMux);
  if (bed.state->AgentSyncInfoMap.size() != kRecords ||
      bed.state->AgentSyncInfoMap.at(1).LastKeepAlive != SampleRecord(1, next - 1).LastKeepAlive) {
    s.SkipWithError("records not written");
  }
  s.SetItemsProcessed(s.iterations() * kRecords);
}

void BindRecord(sqlite3_stmt* stmt, const td::TVTAgentInfo& record) {
  int c = 1;
  td::ForEachField<td::TVTAgentInfo>([&](const auto& field) {
    const auto& member = record.*field.member;
    if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::string>) {
      sqlite3_bind_text(stmt, c++, member.data(), static_cast<int>(member.size()), SQLITE_STATIC);
    } else {
      sqlite3_bind_int64(stmt, c++, member);
    }
  });
}

void BM_GlobalUpsertSqlite(benchmark::State& s) {
  const auto& table = testbed::GlobalAgentTable();
  sqlite3* db = nullptr;
  sqlite3_open((TheRecordsBed().root + "/direct_global.db").c_str(), &db);
  // The stand-in's settings.
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-65536; "
               "PRAGMA mmap_size=268435456;",
               nullptr, nullptr, nullptr);
  sqlite3_exec(db, testbed::CreateTableStatement(table).c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, testbed::InsertStatement(table).c_str(), -1, &stmt, nullptr);
  static const std::array rounds = {Round(0), Round(1)};
  int next = 0;
  for (auto _ : s) {
    for (const auto& r : rounds[next++ % 2]) {
      BindRecord(stmt, r.Data);
      if (sqlite3_step(stmt) != SQLITE_DONE) s.SkipWithError("upsert failed");
      sqlite3_reset(stmt);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  s.SetItemsProcessed(s.iterations() * kRecords);
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_GlobalUpdateThroughMaster)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_GlobalUpsertSqlite)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);

}  // namespace
