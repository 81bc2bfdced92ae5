// Reading and writing a 10,000-row fim_entry table through the database
// client and the stand-in daemon, against the same work done straight on
// SQLite in the same run.
//
//   table_read_vs_sqlite_ratio  rows/s of DBVelmorRunQuery (count, then pages
//                               of 50) / rows/s of one SELECT decoded into
//                               the same records
//   table_write_vs_sqlite_ratio rows/s of DBClearTable + DBWriteData (insert
//                               generation and the statements) / rows/s of a
//                               DELETE and prepared inserts in one transaction
// Each figure is the ratio of the medians of five repetitions.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "bench/table/fim_sample.hpp"
#include "testbed/wdb_standin/wdb_schema.hpp"
#include "testbed/wdb_standin/wdb_standin.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_common/row_parsers/row_parsers.hpp"

namespace {

namespace td = vt_common_typedef;
// BM_ReplicateTable is also divided by BM_WriteSqlite in main, so kReplicatedRows in
// replication_bench.cpp has to stay equal to this count for that ratio to compare rows/s.
constexpr int kRows = 10000;

using bench_table::SampleEntry;

// One bed serves every benchmark here. Agent 001's table is filled once and then only read, while
// agent 002's is cleared and refilled by the write benchmark, so the reads find the same rows in
// whatever order the benchmarks run.
struct Bed {
  std::string root;
  std::unique_ptr<testbed::WdbStandIn> standin;
  std::unique_ptr<vt_cluster_state::TVTClusterState> state;
  std::vector<td::TVTRowInfoTransport> transports;  // the rows, as a transfer to agent 002

  Bed() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array rather than
    // a pointer to a literal.
    char pattern[] = "/tmp/vt_table_bench_XXXXXX";
    root = ::mkdtemp(pattern);
    std::filesystem::create_directories(root + "/queue/db");
    state = std::make_unique<vt_cluster_state::TVTClusterState>([](int, std::string_view) {},
                                                                vt_constants::TevraPaths{root});
    // The state comes first because its Paths supply the socket path the daemon listens on.
    standin = std::move(*testbed::WdbStandIn::Start(state->Paths.WdbSocket(), root + "/data"));
    for (int i = 0; i < kRows; ++i) {
      td::TVTRowInfoTransport t;
      t.TableName = "fim_entry";
      t.AgentID = "002";
      t.Operation = "insert";
      // Every row carries the size of the whole transfer, not its own position in it.
      t.TotalIncoming = kRows;
      t.Row = nlohmann::json::parse(*td::EncodeJson(SampleEntry(i)));
      transports.push_back(std::move(t));
    }
    // Agent 001 gets its rows through the client, as a master would write them.
    auto seed = transports;
    // Only the copy is relabelled; transports stays addressed to agent 002 for the write
    // benchmark.
    for (auto& t : seed) t.AgentID = "001";
    if (!state->DBWriteData(seed)) std::abort();
  }
  // The client side goes before the daemon it talks to, and the directory last, since the daemon's
  // data lies under it.
  ~Bed() {
    state.reset();
    standin.reset();
    std::filesystem::remove_all(root);
  }
};

// Built on the first call and kept until the process exits. The benchmarks call it ahead of their
// timed loops, so the seeding is never measured.
Bed& TheBed() {
  static Bed bed;
  return bed;
}

sqlite3* OpenSqlite(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // The stand-in's settings.
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-65536; "
               "PRAGMA mmap_size=268435456;",
               nullptr, nullptr, nullptr);
  return db;
}

// Copies the value, because SQLite's pointer is good only until the next step or finalize. The
// text is fetched before its byte count so that the count is of the text form; NULL becomes an
// empty string.
std::string Text(sqlite3_stmt* stmt, int column) {
  const auto* text = sqlite3_column_text(stmt, column);
  return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, column))
              : std::string();
}

void BM_ReadThroughStandIn(benchmark::State& s) {
  Bed& bed = TheBed();
  for (auto _ : s) {
    td::TVTRowInfoWrapper wrapper;
    if (!bed.state->DBVelmorRunQuery("001", "fim_entry", wrapper) || wrapper.Rows.size() != kRows) {
      s.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(wrapper);
  }
  s.SetItemsProcessed(s.iterations() * kRows);
}

void BM_ReadSqlite(benchmark::State& s) {
  sqlite3* db = OpenSqlite(TheBed().root + "/data/001.db");
  for (auto _ : s) {
    std::vector<td::TVTRowRecord> rows;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM fim_entry", -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      td::TVTFimEntry e;
      int c = 0;
      // Columns are matched to fields by position alone, so the record's field order must agree
      // with the table's column order.
      td::ForEachField<td::TVTFimEntry>([&](const auto& field) {
        auto& member = e.*field.member;
        if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::string>) {
          member = Text(stmt, c++);
        } else {
          member = sqlite3_column_int64(stmt, c++);
        }
      });
      rows.emplace_back(std::move(e));
    }
    sqlite3_finalize(stmt);
    if (rows.size() != kRows) s.SkipWithError("read failed");
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_close(db);
  s.SetItemsProcessed(s.iterations() * kRows);
}

// Where a paged read spends its time: the daemon's share alone (the same
// commands answered in-process, no socket) and the client's decoding alone
// (the same replies, already received).
std::vector<std::string> PageCommands() {
  std::vector<std::string> commands{"agent 001 sql select count(*) from fim_entry;"};
  // Offsets run 0, 50, ... 9950: 200 pages, or 201 commands with the count.
  for (int offset = 0; offset < kRows; offset += 50) {
    commands.push_back(
        fmt::format("agent 001 sql select * from fim_entry limit 50 offset {};", offset));
  }
  return commands;
}

void BM_ReadDaemonShare(benchmark::State& s) {
  Bed& bed = TheBed();
  const auto commands = PageCommands();
  for (auto _ : s) {
    for (const auto& command : commands)
      benchmark::DoNotOptimize(bed.standin->AnswerForTest(command));
  }
  s.SetItemsProcessed(s.iterations() * kRows);
}

void BM_ReadDecodeShare(benchmark::State& s) {
  Bed& bed = TheBed();
  std::vector<std::string> replies;
  for (const auto& command : PageCommands()) replies.push_back(bed.standin->AnswerForTest(command));
  // The first reply answers the count and holds no table rows; the 200 pages remain.
  replies.erase(replies.begin());
  for (auto _ : s) {
    std::vector<td::TVTRowRecord> rows;
    for (const auto& reply : replies) {
      auto page = vt_common::DBParseTableRows("fim_entry", reply);
      // Rows are moved out of the page parsed in this pass; the reply text stays intact for the
      // next one.
      for (auto& row : **page) rows.push_back(std::move(row));
    }
    if (rows.size() != kRows) s.SkipWithError("decode failed");
    benchmark::DoNotOptimize(rows);
  }
  s.SetItemsProcessed(s.iterations() * kRows);
}

// Clearing is timed along with writing, and it lets every pass start from an empty table.
void BM_WriteThroughStandIn(benchmark::State& s) {
  Bed& bed = TheBed();
  for (auto _ : s) {
    if (!bed.state->DBClearTable("002", "fim_entry") || !bed.state->DBWriteData(bed.transports)) {
      s.SkipWithError("write failed");
    }
  }
  s.SetItemsProcessed(s.iterations() * kRows);
}

void BM_WriteSqlite(benchmark::State& s) {
  const auto& table = *testbed::FindAgentTable("fim_entry");
  const std::string path = TheBed().root + "/direct.db";
  sqlite3* db = OpenSqlite(path);
  sqlite3_exec(db, testbed::CreateTableStatement(table).c_str(), nullptr, nullptr, nullptr);
  std::vector<td::TVTFimEntry> entries;
  for (int i = 0; i < kRows; ++i) entries.push_back(SampleEntry(i));
  for (auto _ : s) {
    // direct.db outlives each call, so this removes the rows of the previous pass or repetition.
    // The one transaction spans the delete and all inserts, giving a single commit per pass.
    sqlite3_exec(db, "BEGIN; DELETE FROM fim_entry;", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, testbed::InsertStatement(table).c_str(), -1, &stmt, nullptr);
    for (const auto& e : entries) {
      // Bind parameters count from 1, unlike the result columns in BM_ReadSqlite, which count from
      // 0.
      int c = 1;
      td::ForEachField<td::TVTFimEntry>([&](const auto& field) {
        const auto& member = e.*field.member;
        if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::string>) {
          // SQLITE_STATIC makes SQLite use the string in place without a copy; entries outlives
          // the statement, so the pointer holds through the step.
          sqlite3_bind_text(stmt, c++, member.data(), static_cast<int>(member.size()),
                            SQLITE_STATIC);
        } else {
          sqlite3_bind_int64(stmt, c++, member);
        }
      });
      if (sqlite3_step(stmt) != SQLITE_DONE) s.SkipWithError("insert failed");
      // A stepped statement must be reset before it can be bound again. Old bindings survive the
      // reset, but the next row overwrites them.
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  s.SetItemsProcessed(s.iterations() * kRows);
}

// At least two are needed: the library reports no median for a single repetition, and the ratios
// would print as 0.
constexpr int kRepetitions = 5;
BENCHMARK(BM_ReadThroughStandIn)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_ReadSqlite)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_ReadDaemonShare)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_ReadDecodeShare)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_WriteThroughStandIn)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_WriteSqlite)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);

// Keeps the median real time of every benchmark while printing as usual.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Aggregates arrive through the same call as single runs. The bare function name is the key
      // because the full run name also carries a repetitions suffix, which the lookups in main
      // don't have.
      if (run.aggregate_name == "median")
        medians[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Times are divided the other way up from rates: 20 ms for ours against 5 ms for SQLite gives
  // 0.250, a quarter of its speed. Both must be registered with the same time unit. A benchmark
  // left out by a filter has no median, reads as 0 and yields 0.
  auto ratio = [&](const char* ours, const char* sqlite) {
    const double t_ours = reporter.medians[ours];
    const double t_sqlite = reporter.medians[sqlite];
    return t_ours > 0 ? t_sqlite / t_ours : 0.0;  // equal row counts: rows/s ratio
  };
  std::printf("table_read_vs_sqlite_ratio=%.3f\n", ratio("BM_ReadThroughStandIn", "BM_ReadSqlite"));
  std::printf("table_write_vs_sqlite_ratio=%.3f\n",
              ratio("BM_WriteThroughStandIn", "BM_WriteSqlite"));
  std::printf("table_replication_vs_sqlite_ratio=%.3f\n",
              ratio("BM_ReplicateTable", "BM_WriteSqlite"));
  std::printf("global_update_vs_sqlite_ratio=%.3f\n",
              ratio("BM_GlobalUpdateThroughMaster", "BM_GlobalUpsertSqlite"));
  benchmark::Shutdown();
  return 0;
}
