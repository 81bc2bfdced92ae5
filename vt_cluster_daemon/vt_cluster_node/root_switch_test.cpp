// The node's switch to root: the step named in its error text.
#include "vt_cluster_daemon/vt_cluster_node/root_switch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "toolchains/file_tools/temp_dir_for_test.hpp"

namespace vt_cluster_node {
namespace {

// Exit codes of the child: 0 the switch failed with the set-group-id text
// (an unprivileged process may not become root), 1 anything else.
TEST(RootSwitchTest, AnUnprivilegedProcessFailsAtTheGroupSwitch) {
  if (::geteuid() != 0 && ::getgid() == 0) GTEST_SKIP() << "already in group root";
  const int result = toolchains::testing::RunUnprivilegedForTest([] {
    const auto ids = InitUsersGroups();
    if (ids) return 1;
    return ids.error().message() ==
                   "vc-cluster:_init_users_groups:error(1) - setgid: Operation not permitted"
               ? 0
               : 1;
  });
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace vt_cluster_node
