// The node's stop of its services, against a fake service manager that
// behaves like systemd where it matters: a stop that waits ("service X
// stop", "systemctl stop X") returns only once every process of unit X has
// ended, so a process of X asking for it waits on itself until the manager
// kills it.
#include "vt_cluster_daemon/vt_cluster_node/node_shutdown.hpp"

#include <gtest/gtest.h>

#include <set>

#include "toolchains/file_tools/atomic_replace.hpp"
#include "toolchains/file_tools/temp_dir_for_test.hpp"

namespace vt_cluster_node {
namespace {

struct FakeServiceManager {
  std::string caller_unit;  // the unit the calling process belongs to, or ""
  std::vector<std::string> calls;
  std::set<std::string> stop_requested;
  int waits_on_itself = 0;

  TVTExecFn Fn() {
    return [this](bool, const std::string& cmd, const std::vector<std::string>& params) {
      std::string line = cmd;
      for (const auto& p : params) line += " " + p;
      calls.push_back(line);
      std::string unit;
      bool waits = true;
      if (cmd == "service" && params.size() == 2 && params[1] == "stop") unit = params[0];
      if (cmd == "systemctl" && !params.empty() && params.back() != "stop") {
        for (const auto& p : params) waits = waits && p != "--no-block";
        if (params.size() >= 2 && params[params.size() - 2] == "stop") unit = params.back();
      }
      if (!unit.empty()) {
        stop_requested.insert(unit);
        if (waits && unit == caller_unit) ++waits_on_itself;
      }
      return toolchains::os_exec::TCmdResult{};
    };
  }
};

TEST(NodeShutdownTest, OutsideItsUnitTheNodeRunsBothServiceStops) {
  FakeServiceManager manager;
  StopServices(manager.Fn(), /*in_own_unit=*/false);
  EXPECT_EQ(manager.calls,
            (std::vector<std::string>{"service vc-relayd stop", "service tevra-vc-clusterd stop"}));
  EXPECT_EQ(manager.waits_on_itself, 0);
}

TEST(NodeShutdownTest, InsideItsUnitTheNodeAsksForItsStopWithoutWaitingOnItself) {
  FakeServiceManager manager;
  manager.caller_unit = "tevra-vc-clusterd";
  StopServices(manager.Fn(), /*in_own_unit=*/true);
  EXPECT_EQ(manager.waits_on_itself, 0) << "the stop would hang until the manager kills the node";
  EXPECT_EQ(manager.stop_requested, (std::set<std::string>{"vc-relayd", "tevra-vc-clusterd"}));
  ASSERT_FALSE(manager.calls.empty());
  EXPECT_EQ(manager.calls.front(), "service vc-relayd stop");
}

TEST(NodeShutdownTest, TheUnitIsTheLastElementOfACgroupPath) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0::/system.slice/tevra-vc-clusterd.service\n", true},
      {"12:pids:/system.slice/tevra-vc-clusterd.service\n"
       "1:name=systemd:/system.slice/tevra-vc-clusterd.service\n0::/\n",
       true},
      {"0::/vt-bed/tevra-vc-clusterd.service", true},
      {"0::/user.slice/user-0.slice/session-3.scope\n", false},
      {"0::/system.slice/xtevra-vc-clusterd.service\n", false},
      {"0::/system.slice/tevra-vc-clusterd.service/sub\n", false},
      {"0::/system.slice/vc-relayd.service\n", false},
      {"tevra-vc-clusterd.service\n", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(InServiceUnit(text, kNodeUnit), want) << text;
  }
  toolchains::testing::TempDirForTest dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(toolchains::file_tools::FileReplaceAtomic(
      dir / "cgroup", "0::/system.slice/tevra-vc-clusterd.service\n", {}));
  EXPECT_TRUE(NodeRunsInItsUnit(dir / "cgroup"));
  EXPECT_FALSE(NodeRunsInItsUnit(dir / "missing"));
}

}  // namespace
}  // namespace vt_cluster_node
