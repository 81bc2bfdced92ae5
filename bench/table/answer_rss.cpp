// A worker's memory while it answers one check of a 100,000-row fim_entry
// table: the rows are read through the stand-in daemon (its own process, as
// the manager's daemon is on a node, so its memory is not counted), held
// until sent, and turned into one sealed "agent_row_info" frame each,
// which a consumer takes off the link's queue as a link's writer would.
//
//   worker_rss_table_answer_mib  peak resident size during the answer minus
//                                the resident size before it, in MiB
//   worker_table_answer_json_mib the rows' JSON size in MiB (the figure's
//                                target is 1.5 x this + 32 MiB)
// The seeding's peak is cleared first (/proc/self/clear_refs), so the peak
// is the answer's.
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/table/fim_sample.hpp"
#include "toolchains/file_tools/built_program_for_test.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace {

namespace td = vt_common_typedef;
using namespace std::chrono_literals;
constexpr int kRows = 100000;

// A /proc/self/status value in KiB ("VmRSS", "VmHWM").
long StatusKiB(std::string_view name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

td::TVTRowInfoTransport SampleRow(int i) {
  const td::TVTFimEntry e = bench_table::SampleEntry(i);
  td::TVTRowInfoTransport t{.TableName = "fim_entry", .AgentID = "001", .Operation = "insert"};
  t.Row = nlohmann::json::parse(*td::EncodeJson(e));
  return t;
}

// The stand-in daemon as a child process serving `socket`; its pid once
// the socket exists.
pid_t StartStandIn(const std::string& socket, const std::string& dir) {
  std::filesystem::create_directories(dir);
  const std::string program = toolchains::testing::BuiltProgramForTest(VT_WDB_STANDIN);
  const char* argv[] = {program.c_str(), "--socket", socket.c_str(), "--dir", dir.c_str(), nullptr};
  posix_spawn_file_actions_t quiet;  // without its start-up line among the figures
  ::posix_spawn_file_actions_init(&quiet);
  ::posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &quiet, nullptr, const_cast<char**>(argv), environ);
  ::posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) {
    std::perror(("answer_rss: " + program).c_str());
    std::exit(1);
  }
  for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  return pid;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/vt_answer_rss_XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  std::filesystem::create_directories(root + "/queue/db");
  auto state = std::make_unique<vt_cluster_state::TVTClusterState>([](int, std::string_view) {},
                                                                   vt_constants::TevraPaths{root});
  const pid_t standin = StartStandIn(state->Paths.WdbSocket(), root + "/data");
  state->SetMasterKey(std::string(32, 'k'));
  size_t json_bytes = 0;
  for (int first = 0; first < kRows; first += 10000) {
    std::vector<td::TVTRowInfoTransport> rows;
    for (int i = first; i < first + 10000; ++i) {
      rows.push_back(SampleRow(i));
      rows.back().TotalIncoming = 10000;
      json_bytes += td::DumpJson(rows.back().Row).size();
    }
    if (!state->DBWriteData(rows)) std::abort();
  }
  {
    toolchains::MutexLock lock(&state->DBAgentSyncMux);
    state->DBAgentCurrentSyncInfo["001"]["fim_file"].LastCompletion = 1;
  }
  {
    toolchains::MutexLock lock(&state->EarlyChecksMux);
    state->DBAgentInfoScanned = true;
  }
  ::malloc_trim(0);  // the seeding's freed heap goes back, so it cannot hide the answer's
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = StatusKiB("VmRSS");

  std::stop_source stop;
  size_t frames = 0;
  std::jthread link([&] {  // the link's writer: takes frames as they come
    while (frames < static_cast<size_t>(kRows)) {
      if (state->WorkerClientChan.pop_for(1s, stop.get_token())) ++frames;
      if (stop.stop_requested()) return;
    }
  });
  std::jthread pump([&] {
    if (auto wrapper = state->DBClientQueuePumpChan.pop_for(120s, stop.get_token())) {
      (void)state->DBRowInfoPumpSend(*wrapper, stop.get_token());
    }
  });
  state->CheckReceivedTimestamp("001", "fim_file", "");
  pump.join();
  link.join();
  const long peak = StatusKiB("VmHWM");
  if (frames != static_cast<size_t>(kRows)) {
    std::fprintf(stderr, "answer_rss: %zu frames of %d rows\n", frames, kRows);
    ::kill(standin, SIGTERM);
    return 1;
  }
  std::printf("worker_rss_table_answer_mib=%.1f\n", (peak - before) / 1024.0);
  std::printf("worker_table_answer_json_mib=%.1f\n", json_bytes / 1048576.0);
  state.reset();
  ::kill(standin, SIGTERM);
  ::waitpid(standin, nullptr, 0);
  std::filesystem::remove_all(root);
  return 0;
}
