// The stale-instance sweep against a fake command runner.
#include "vt_cluster_daemon/vt_cluster_node/stale_sweep.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "toolchains/file_tools/temp_dir_for_test.hpp"

namespace vt_cluster_node {
namespace {

using ::testing::ElementsAreArray;

// Answers pidof from a table and records every command line.
struct FakeRunner {
  std::map<std::string, toolchains::os_exec::TCmdResult> pidof;
  std::vector<std::string> calls;

  TVTExecFn Fn() {
    // The lambda holds a pointer to this runner, so the runner has to outlive the function and
    // stay where it is.
    return [this](bool, const std::string& cmd, const std::vector<std::string>& params) {
      std::string line = cmd;
      for (const auto& p : params) line += " " + p;
      calls.push_back(line);
      // A program missing from the table gets a default-constructed result, which operator[] also
      // inserts.
      if (cmd == "pidof") return pidof[params.at(0)];
      return toolchains::os_exec::TCmdResult{};
    };
  }
};

toolchains::os_exec::TCmdResult Listed(const std::string& out, int exit_code = 0) {
  toolchains::os_exec::TCmdResult result;
  result.Out = out;
  result.ExitCode = exit_code;
  return result;
}

// The first two results are what pidof answers for each program; the rest is the expected outcome,
// with the kill lines in the order they must be issued.
struct SweepCase {
  const char* name;
  toolchains::os_exec::TCmdResult nodes;
  toolchains::os_exec::TCmdResult relays;
  std::vector<std::string> kills;
  bool node_pid_removed;
  bool relay_pid_removed;
};

// Each case runs as process 500. With "  900 500 321 \n" the outer blanks are trimmed, 900 and 321
// are killed and 500 is spared in the middle of the list. The "\n" relay output becomes a single
// empty id, so no relay is killed. In the failing case two ids are listed, yet exit code 1
// discards them.
TEST(StaleSweepTest, KillsOlderNodesAndDoubledRelaysOnly) {
  const std::vector<SweepCase> cases = {
      {"only this node, one relay", Listed("500\n"), Listed("77\n"), {}, false, false},
      {"an older node", Listed("500 321\n"), Listed("", 1), {"kill -9 321"}, true, false},
      {"two relays", Listed("500\n"), Listed("77 78\n"), {"kill -9 77", "kill -9 78"}, false, true},
      {"pidof failing", Listed("500 321\n", 1), Listed("77 78", 1), {}, false, false},
      {"three nodes",
       Listed("  900 500 321 \n"),
       Listed("\n"),
       {"kill -9 900", "kill -9 321"},
       true,
       false},
  };
  for (const SweepCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case keeps one case's removals from affecting the next.
    toolchains::testing::TempDirForTest dir;
    // Both files exist before the sweep, so a missing one afterwards shows that the sweep removed
    // it.
    std::ofstream(dir / "vc-cluster.pid") << "1";
    std::ofstream(dir / "vc-relayd.pid") << "1";
    FakeRunner runner;
    runner.pidof = {{"vc-cluster", c.nodes}, {"vc-relayd", c.relays}};
    SweepStaleInstances(runner.Fn(), 500, dir.path());

    std::vector<std::string> kills;
    for (const auto& call : runner.calls) {
      // The log also holds the pidof calls, which are left out here so that only the kills are
      // compared.
      if (call.starts_with("kill")) kills.push_back(call);
    }
    EXPECT_THAT(kills, ElementsAreArray(c.kills));
    EXPECT_EQ(runner.calls.front(), "pidof vc-cluster");
    EXPECT_EQ(std::filesystem::exists(dir / "vc-cluster.pid"), !c.node_pid_removed);
    EXPECT_EQ(std::filesystem::exists(dir / "vc-relayd.pid"), !c.relay_pid_removed);
  }
}

// The double blank in the last check yields an empty id between the two numbers, because splitting
// does not merge blanks.
TEST(StaleSweepTest, PidofOutputIsTrimmedAndSplitAtSingleBlanks) {
  EXPECT_THAT(SplitPidofOutput(" 12 34\n"), ElementsAreArray({"12", "34"}));
  EXPECT_THAT(SplitPidofOutput(""), ElementsAreArray({""}));
  EXPECT_THAT(SplitPidofOutput("12  34"), ElementsAreArray({"12", "", "34"}));
}

}  // namespace
}  // namespace vt_cluster_node
