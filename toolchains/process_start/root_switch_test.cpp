// The switch to root, including the refusal an unprivileged process meets.
#include "toolchains/process_start/root_switch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "toolchains/file_tools/temp_dir_for_test.hpp"

namespace toolchains::process_start {
namespace {

// Exit codes of the child: 0 the switch failed with the set-group-id text
// (an unprivileged process may not become root), 1 anything else.
TEST(RootSwitchTest, AnUnprivilegedProcessFailsAtTheGroupSwitch) {
  if (::geteuid() != 0 && ::getgid() == 0) GTEST_SKIP() << "already in group root";
  const int result = toolchains::testing::RunUnprivilegedForTest([] {
    const auto ids = SwitchToRoot();
    if (ids) return 1;
    return ids.error().message() == "setgid: Operation not permitted" ? 0 : 1;
  });
  EXPECT_EQ(result, 0);
}

TEST(RootSwitchTest, RootEndsAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const int result = toolchains::testing::RunInChildForTest([] {
    const auto ids = SwitchToRoot();
    return ids && ids->Uid == 0 && ids->Gid == 0 ? 0 : 1;
  });
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace toolchains::process_start
