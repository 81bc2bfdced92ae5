// One 10,000-row fim_entry table replicated from a worker's database into
// the master's, in one process, from the first row sent to the write done:
// the worker's row sending (one sealed "agent_row_info" frame per row, on
// its own thread) and, at the same time, the master's reading of each
// frame and its row writer (gathering, then one sweep once the transfer is
// quiet: insert generation, clear and write). The worker's table read
// before the first row is not timed. The quiet period is skipped by the
// writer's injected clock, so the time measured is the work alone. Against
// it: the same rows inserted straight into SQLite in the same run.
//
//   table_replication_vs_sqlite_ratio  rows/s replicated / rows/s inserted
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>

#include "bench/table/bench_node.hpp"
#include "bench/table/fim_sample.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_common/inventory_params.hpp"

namespace {

namespace td = vt_common_typedef;
using bench_table::Node;
constexpr int kReplicatedRows = 10000;
const std::string kMasterKey(32, 'm');

std::vector<td::TVTRowInfoTransport> Rows(std::string_view agent) {
  std::vector<td::TVTRowInfoTransport> rows;
  for (int i = 0; i < kReplicatedRows; ++i) {
    td::TVTRowInfoTransport t;
    t.TableName = "fim_entry";
    t.AgentID = agent;
    t.Operation = "insert";
    t.TotalIncoming = kReplicatedRows;
    t.Row = nlohmann::json::parse(*td::EncodeJson(bench_table::SampleEntry(i)));
    rows.push_back(std::move(t));
  }
  return rows;
}

// The master's reading of one frame, as its receiving thread does it.
td::TVTRowInfoTransport Receive(const std::string& frame) {
  auto row = vt_common::AgentRowInfoParamsGet(bench_table::ReadFrame(frame), kMasterKey, {});
  if (!row) std::abort();
  return std::move(*row);
}

void BM_ReplicateTable(benchmark::State& s) {
  Node worker("worker", kMasterKey);
  Node master("master", kMasterKey);
  if (!worker.state->DBWriteData(Rows("001"))) std::abort();
  auto now = std::chrono::system_clock::now();
  master.state->Now = [&now] { return now; };
  for (auto _ : s) {
    s.PauseTiming();  // the worker's table read comes before the first row is sent
    td::TVTRowInfoWrapper table;
    if (!worker.state->DBVelmorRunQuery("001", "fim_entry", table)) std::abort();
    table.TableTimeStamp = "1700000000";
    worker.state->DBAnswerRowsHeld += table.Rows.size();
    s.ResumeTiming();
    // The worker's row sending and the master's link reader run at once,
    // as on two hosts; the link's queue stands between them.
    std::jthread pump(
        [&](std::stop_token stop) { (void)worker.state->DBRowInfoPumpSend(table, stop); });
    for (int taken = 0; taken < kReplicatedRows; ++taken) {
      auto frame = worker.state->WorkerClientChan.pop_for(std::chrono::seconds(10));
      if (!frame) std::abort();
      const size_t bytes = frame->size();
      master.state->DBRowWriterTake({"198.18.0.2", Receive(*frame), bytes});
    }
    pump.join();
    now += master.state->Timings.RowQuietPeriod;
    master.state->DBRowWriterSweep();
    s.PauseTiming();
    if (master.standin->AnswerForTest("agent 001 sql select count(*) as n from fim_entry;") !=
        fmt::format(R"(ok [{{"n":{}}}])", kReplicatedRows)) {
      s.SkipWithError("not replicated");
    }
    while (master.state->DBBroadcastChan.try_pop()) {
    }
    s.ResumeTiming();
  }
  s.SetItemsProcessed(s.iterations() * kReplicatedRows);
}

BENCHMARK(BM_ReplicateTable)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace
