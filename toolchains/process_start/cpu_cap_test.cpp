// The processor cap, applied in a child process so the test runner keeps
// its own set.
#include "toolchains/process_start/cpu_cap.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "toolchains/file_tools/temp_dir_for_test.hpp"

namespace toolchains::process_start {
namespace {

int CpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return -1;
  return CPU_COUNT(&set);
}

TEST(CpuCapTest, ThreadsStartedAfterTheCapRunOnAtMostThatManyProcessors) {
  const int before = CpuCount();
  ASSERT_GT(before, 0);
  // Exit code: the processor count a thread started after the cap sees.
  const int seen = toolchains::testing::RunInChildForTest([] {
    if (!CapProcessors(1)) return 100;
    int count = -1;
    std::thread([&] { count = CpuCount(); }).join();
    return count;
  });
  EXPECT_EQ(seen, 1);
  // A cap above the current set changes nothing.
  const int unchanged = toolchains::testing::RunInChildForTest(
      [] { return CapProcessors(1000000) ? CpuCount() : 100; });
  EXPECT_EQ(unchanged, before);
}

}  // namespace
}  // namespace toolchains::process_start
