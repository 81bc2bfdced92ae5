// Test helpers of the file sync tests: a master and a worker state on
// their own node roots, both listing files in one directory outside either
// root, owned by this process's user and group; and the readers' view of a
// frame the other side built. Test-only.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "toolchains/base/base64.hpp"
#include "vt_cluster_daemon/vt_cluster_state/node_root_for_test.hpp"
#include "vt_common/frame.hpp"
#include "vt_common/vt_common_typedef/interaction.hpp"

namespace vt_cluster_state::testing {

inline const std::string kFileSyncKey(32, 'k');

// The envelope of one frame as the receiving side decodes it.
inline vt_common_typedef::ReceivedInteraction Received(const std::string& frame) {
  const std::string b64 = frame.substr(frame.find(':') + 1);
  auto message = vt_common_typedef::UnmarshalInteraction(*toolchains::base64::Decode(b64));
  EXPECT_TRUE(message.has_value());
  return message ? *message : vt_common_typedef::ReceivedInteraction{};
}

class FileSyncNodesForTest {
 public:
  FileSyncNodesForTest() : master_root_("master"), worker_root_("worker") {
    EXPECT_TRUE(listed_dir_.ok());
    user_ = ::getpwuid(::getuid())->pw_name;
    group_ = ::getgrgid(::getgid())->gr_name;
    for (NodeRootForTest* root : {&master_root_, &worker_root_}) {
      NodeRootForTest::Write(root->paths().IntegrityListJson(),
                             "{\"" + listed_dir_.path() + "/\": [\"a.conf\", \"b.xml\"]}");
      NodeRootForTest::Write(root->paths().OwnerDataJson(),
                             R"({"a.conf": {"owner": ")" + user_ + R"(", "group": ")" + group_ +
                                 R"("}, "b.xml": {"owner": ")" + user_ + R"(", "group": ")" +
                                 group_ + "\"}}");
    }
    master = master_root_.NewState();
    worker = worker_root_.NewState();
    EXPECT_TRUE(master_root_.Init(*master)) << ::testing::PrintToString(master_root_.Lines());
    EXPECT_TRUE(worker_root_.Init(*worker)) << ::testing::PrintToString(worker_root_.Lines());
    master->SetMasterKey(kFileSyncKey);
    worker->SetMasterKey(kFileSyncKey);
  }

  std::string Listed(const std::string& name) const { return listed_dir_ / name; }

  NodeRootForTest master_root_;
  NodeRootForTest worker_root_;
  std::unique_ptr<TVTClusterState> master;
  std::unique_ptr<TVTClusterState> worker;

 private:
  toolchains::testing::TempDirForTest listed_dir_;
  std::string user_, group_;
};

}  // namespace vt_cluster_state::testing
