// One 10,000-row fim_entry table replicated from a worker's database into
// the master's, in one process: the worker's paged read, one sealed
// "agent_row_info" frame per row, the master's reading of each frame and
// its row writer (gathering, then one sweep once the transfer is quiet:
// insert generation, clear and write). The quiet period is skipped by the
// writer's injected clock, so the time measured is the work alone. Against
// it: the same rows inserted straight into SQLite in the same run.
//
//   table_replication_vs_sqlite_ratio  rows/s replicated / rows/s inserted
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>

#include "bench/table/fim_sample.hpp"
#include "testbed/wdb_standin/wdb_standin.hpp"
#include "toolchains/base/base64.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_common/inventory_params.hpp"

namespace {

namespace td = vt_common_typedef;
using vt_cluster_state::TVTClusterState;
constexpr int kReplicatedRows = 10000;
const std::string kMasterKey(32, 'm');

// A node root with its own stand-in daemon.
struct Node {
  std::string root;
  std::unique_ptr<testbed::WdbStandIn> standin;
  std::unique_ptr<TVTClusterState> state;
  explicit Node(std::string_view role) {
    char pattern[] = "/tmp/vt_replication_bench_XXXXXX";
    root = ::mkdtemp(pattern);
    std::filesystem::create_directories(root + "/queue/db");
    state = std::make_unique<TVTClusterState>([](int, std::string_view) {},
                                              vt_constants::TevraPaths{root});
    state->Config.VcCluster = vt_tevra::TVTevraConfigCluster{.NodeType = std::string(role)};
    state->SetMasterKey(kMasterKey);
    standin = std::move(*testbed::WdbStandIn::Start(state->Paths.WdbSocket(), root + "/data"));
  }
  ~Node() {
    state.reset();
    standin.reset();
    std::filesystem::remove_all(root);
  }
};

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
  const size_t colon = frame.find(':');
  auto json = toolchains::base64::Decode(std::string_view(frame).substr(colon + 1));
  auto message = td::UnmarshalInteraction(*json);
  auto row = vt_common::AgentRowInfoParamsGet(*message, kMasterKey, {});
  if (!row) std::abort();
  return std::move(*row);
}

void BM_ReplicateTable(benchmark::State& s) {
  Node worker("worker");
  Node master("master");
  if (!worker.state->DBWriteData(Rows("001"))) std::abort();
  auto now = std::chrono::system_clock::now();
  master.state->Now = [&now] { return now; };
  for (auto _ : s) {
    td::TVTRowInfoWrapper table;
    if (!worker.state->DBVelmorRunQuery("001", "fim_entry", table)) std::abort();
    std::string scratch;
    for (const auto& record : table.Rows) {
      td::TVTRowInfoTransport out;
      out.TableName = table.TableName;
      out.AgentID = table.AgentID;
      out.Operation = table.Operation;
      out.TotalIncoming = static_cast<int64_t>(table.Rows.size());
      out.TableTimeStamp = "1700000000";
      out.Row = nlohmann::json::parse(*td::EncodeRow(record));
      const std::string frame = *vt_common::AgentRowInfoFrame(kMasterKey, out, scratch);
      const size_t bytes = frame.size();
      master.state->DBRowWriterTake({"198.18.0.2", Receive(frame), bytes});
    }
    now += master.state->Timings.RowQuietPeriod;
    master.state->DBRowWriterSweep();
    if (master.standin->AnswerForTest("agent 001 sql select count(*) as n from fim_entry;") !=
        fmt::format(R"(ok [{{"n":{}}}])", kReplicatedRows)) {
      s.SkipWithError("not replicated");
    }
    while (master.state->DBBroadcastChan.try_pop()) {
    }
  }
  s.SetItemsProcessed(s.iterations() * kReplicatedRows);
}

BENCHMARK(BM_ReplicateTable)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace
