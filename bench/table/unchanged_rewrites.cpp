// Tables the master rewrites while nothing changes. A master and a worker,
// each with its own stand-in database daemon, run in this process: ten
// agents served by the worker, each with inventory rows and assessment
// results; ten check cycles one cycle period apart on the master's injected
// clock. The master's checks go to the worker's handlers, the answers come
// back through the worker's row sending and the master's row writer, which
// sweeps once the quiet period has passed. The first cycle replicates the
// tables; every table the master clears after it is a rewrite of a table
// that did not change.
//
//   unchanged_table_rewrites  tables cleared on the master in cycles 2..10
//
// stderr gets the checks and answers of each cycle, so a run in which no
// later check was made (and nothing could be rewritten) shows as such; the
// program fails when the first cycle stored nothing or no later check was
// answered.
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "bench/table/bench_node.hpp"
#include "toolchains/net_tools/mem_conn.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_common/inventory_params.hpp"

namespace {

namespace td = vt_common_typedef;
namespace net = toolchains::net;
using namespace std::chrono_literals;
using bench_table::Node;
using vt_cluster_state::TVTClusterState;

constexpr int kAgents = 10;
constexpr int kCycles = 10;
constexpr int kFimRows = 40;
const std::string kKey(32, 'k');
const std::string kWorkerIP = "198.18.0.2";

std::string AgentID(int i) { return fmt::format("{:03}", i); }

void SeedWorkerAgent(Node& worker, const std::string& agent) {
  worker.Seed("agent " + agent +
              " sql INSERT INTO sync_info (component, last_completion) VALUES "
              "('fim_file', 100), ('syscollector-hotfixes', 200);");
  worker.Seed(
      fmt::format("agent {} sql INSERT INTO fim_entry (full_path, date) WITH RECURSIVE n(i) AS "
                  "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) SELECT '/etc/f' || i, i "
                  "FROM n;",
                  agent, kFimRows));
  worker.Seed("agent " + agent +
              " sql INSERT INTO sys_hotfixes (scan_id, scan_time, hotfix, checksum) VALUES "
              "(1, 't', 'KB1', 'c'), (1, 't', 'KB2', 'c');");
  worker.Seed("agent " + agent +
              " sql INSERT INTO sca_scan_info (id, end_scan, policy_id) VALUES (1, 10, 'p1');");
  worker.Seed("agent " + agent + " sql INSERT INTO sca_check (id, policy_id) VALUES (7, 'p1');");
  worker.Seed("agent " + agent +
              " sql INSERT INTO sca_check_compliance (id_check, key) VALUES (7, 'cis');");
  worker.Seed("agent " + agent +
              " sql INSERT INTO sca_check_rules (id_check, rule) VALUES (7, 'r');");
  worker.Seed("agent " + agent + " sql INSERT INTO sca_policy (id, name) VALUES ('p1', 'P');");
}

struct CycleCounts {
  int checks = 0;
  size_t row_frames = 0;
  size_t acknowledgments = 0;
  int clears = 0;
};

// The checks the master wrote to the worker's end, handed to the worker
// as its link's receiving thread would.
int DeliverChecks(net::Conn& worker_end, TVTClusterState& worker) {
  int checks = 0;
  std::string buf(1 << 16, '\0');
  while (auto n = worker_end.Read(buf, net::Deadline::After(50ms))) {
    const auto message = bench_table::ReadFrame(buf.substr(0, *n));
    const auto& flag = message.interaction.Flag;
    if (flag == vt_common::kSyncInfoTimestampCheckFlag) {
      auto check = vt_common::AgentTableTimeStampTransportParamsGet(message, kKey, {});
      if (!check) Node::Die(check.error().message());
      worker.CheckReceivedTimestamp(check->AgentID, check->TableName, check->TableTimeStamp);
    } else if (flag == vt_common::kSCATimestampCheckFlag) {
      auto check = vt_common::AgentSCATimeStampTransportParamsGet(message, kKey, {});
      if (!check) Node::Die(check.error().message());
      worker.CheckReceivedSCATimestamps(
          check->AgentID, check->TimeStampMap.value_or(std::map<std::string, std::string>{}));
    } else {
      Node::Die("an unexpected frame " + flag);
    }
    ++checks;
  }
  return checks;
}

// The worker's answers, sent and read by the master's row writer.
void DeliverAnswers(TVTClusterState& worker, TVTClusterState& master, CycleCounts& counts) {
  if (!worker.TableAnswers.WaitIdle(60s)) Node::Die("the worker's answers did not finish");
  std::stop_source stop;
  while (auto wrapper = worker.DBClientQueuePumpChan.try_pop()) {
    (void)worker.DBRowInfoPumpSend(*wrapper, stop.get_token());
    while (auto frame = worker.WorkerClientChan.try_pop()) {
      auto row = vt_common::AgentRowInfoParamsGet(bench_table::ReadFrame(*frame), kKey, {});
      if (!row) Node::Die(row.error().message());
      ++counts.row_frames;
      if (row->SameTimeStamp) ++counts.acknowledgments;
      master.DBRowWriterTake({kWorkerIP, std::move(*row), frame->size()});
    }
  }
}

}  // namespace

int main() {
  Node master("master", kKey);
  Node worker("worker", kKey);
  std::map<std::string, std::string> keys;
  for (int i = 1; i <= kAgents; ++i) {
    keys[AgentID(i)] = "x";
    SeedWorkerAgent(worker, AgentID(i));
  }
  for (Node* node : {&master, &worker}) {
    toolchains::MutexLock lock(&node->state->ClientKeysMux);
    node->state->ClientKeysMap = keys;
  }
  std::atomic<int> clears = 0;
  master.standin->SetReplyHookForTest([&clears](std::string_view command) {
    if (command.find(" sql DELETE from ") != std::string_view::npos) ++clears;
    return testbed::WdbReplyPlan{};
  });
  auto now = std::chrono::system_clock::now();
  master.state->Now = [&now] { return now; };
  worker.state->DBVelmorSyncAgentInfoPass();

  auto pair = net::MakeMemConnPair(kWorkerIP + ":41000", "198.18.0.1:31000");
  {
    toolchains::MutexLock lock(&master.state->WorkerClientMux);
    master.state->WorkerClients[pair.b->RemoteIP()] = pair.b;
  }

  const auto period = master.state->Timings.TableCheckCycle;
  const auto quiet = master.state->Timings.RowQuietPeriod;
  int first_cycle_tables = 0, later_rewrites = 0;
  size_t later_acknowledgments = 0;
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    CycleCounts counts;
    const int clears_before = clears;
    master.state->AgentSyncQueryCycle();
    counts.checks = DeliverChecks(*pair.a, *worker.state);
    DeliverAnswers(*worker.state, *master.state, counts);
    now += quiet + 1s;
    master.state->DBRowWriterSweep();
    while (master.state->DBBroadcastChan.try_pop()) {
    }
    now += period - quiet - 1s;
    counts.clears = clears - clears_before;
    std::fprintf(stderr,
                 "cycle %d: %d checks, %zu row frames (%zu acknowledgments), %d tables "
                 "cleared\n",
                 cycle, counts.checks, counts.row_frames, counts.acknowledgments, counts.clears);
    if (cycle == 1) {
      first_cycle_tables = counts.clears;
    } else {
      later_rewrites += counts.clears;
      later_acknowledgments += counts.acknowledgments;
    }
  }
  if (first_cycle_tables == 0) Node::Die("the first cycle stored no table");
  if (later_acknowledgments == 0) Node::Die("no check after the first cycle was answered");
  std::printf("unchanged_table_rewrites=%d\n", later_rewrites);
  return 0;
}
