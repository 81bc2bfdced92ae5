// Integrity-listed files from the master's hasher pass to the worker's
// disk: what is sent, what is written, and what is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "vt_cluster_daemon/vt_cluster_state/file_sync_testing.hpp"
#include "vt_common/file_sync_params.hpp"

namespace vt_cluster_state {
namespace {

using namespace std::chrono_literals;
using testing::FileSyncNodesForTest;
using testing::NodeRootForTest;
using testing::Received;

// Master and worker run in one process and resolve a listed name to the same path on disk. So a
// test writes the master's content, runs the hasher pass and builds the frames first, and only
// then changes or removes the file to set up the worker's side.
class IntegritySyncTest : public ::testing::Test {
 protected:
  // The master's frames of `path` from its last pass.
  std::vector<std::string> MasterFrames(const std::string& path) {
    // IntegrityFileFrames reads the bytes kept by the pass and takes no lock itself, so the caller
    // holds IntegrityMux.
    toolchains::MutexLock lock(&nodes_.master->IntegrityMux);
    auto frames = nodes_.master->IntegrityFileFrames(path, std::nullopt);
    EXPECT_TRUE(frames.has_value()) << frames.error().message();
    return frames ? *frames : std::vector<std::string>{};
  }
  // Hands `frames` to the worker; returns the request frames it answers with.
  std::vector<std::string> Deliver(const std::vector<std::string>& frames) {
    std::vector<std::string> requests;
    for (const std::string& frame : frames) {
      // ProcessFileFragment locks IntegrityMux itself, so this helper must be called without it.
      auto fragment = vt_common::FileFragmentParamsGet(Received(frame), testing::kFileSyncKey, {});
      EXPECT_TRUE(fragment.has_value());
      for (auto& r : nodes_.worker->ProcessFileFragment(*fragment)) requests.push_back(r);
    }
    return requests;
  }
  // FileCRCTimer holds one entry per path from its first accepted fragment until the file is
  // written or the transfer is dropped.
  size_t Transfers() {
    toolchains::MutexLock lock(&nodes_.worker->IntegrityMux);
    return nodes_.worker->FileCRCTimer.size();
  }

  FileSyncNodesForTest nodes_;
};

TEST_F(IntegritySyncTest, AFileChangedAfterThePassIsSentAsThePassSawIt) {
  const std::string path = nodes_.Listed("a.conf");
  const std::string seen(450, 's');
  NodeRootForTest::Write(path, seen);
  ASSERT_EQ(::chmod(path.c_str(), 04751), 0);
  ASSERT_TRUE(nodes_.master->IntegrityHasherPass());
  NodeRootForTest::Write(path, "half-saved edit");

  const auto frames = MasterFrames(path);
  ASSERT_EQ(frames.size(), 3u);   // 200 + 200 + 50
  // Without an existing file the master's bits apply: 04751 masked with 0777 gives 0751. A file
  // left in place would keep its own mode.
  std::filesystem::remove(path);  // the worker lacks the file
  EXPECT_TRUE(Deliver(frames).empty());
  EXPECT_EQ(NodeRootForTest::Read(path), seen);
  EXPECT_EQ(NodeRootForTest::Mode(path), 0751u);  // no set-id bit
  EXPECT_EQ(Transfers(), 0u);
}

TEST_F(IntegritySyncTest, AnExistingFileKeepsItsModeAndAnEmptyFileArrivesEmpty) {
  const std::string path = nodes_.Listed("b.xml");
  NodeRootForTest::Write(path, "");
  ASSERT_TRUE(nodes_.master->IntegrityHasherPass());
  const auto frames = MasterFrames(path);
  NodeRootForTest::Write(path, "worker's own content");
  // Set after the frames were built, so they carry the earlier bits; 0604 surviving shows that the
  // existing mode wins.
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  // Even an empty file needs one fragment, which is also the last and completes the transfer at
  // once.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(Deliver(frames).empty());
  EXPECT_EQ(NodeRootForTest::Read(path), "");
  EXPECT_EQ(NodeRootForTest::Mode(path), 0604u);
}

TEST_F(IntegritySyncTest, MissingFragmentsAreAskedForThenTheTransferIsDropped) {
  const std::string path = nodes_.Listed("a.conf");
  NodeRootForTest::Write(path, std::string(1000, 'x'));
  ASSERT_TRUE(nodes_.master->IntegrityHasherPass());
  auto frames = MasterFrames(path);
  ASSERT_EQ(frames.size(), 6u);  // five full fragments and the closing empty one
  std::filesystem::remove(path);
  // Leaves fragments 0, 3, 4 and 5. Number 5 must survive, as only the last fragment makes the
  // worker ask at once for what is missing.
  frames.erase(frames.begin() + 1, frames.begin() + 3);  // 1 and 2 lost on the way
  nodes_.worker->Timings.CRCResetDelay = 0ms;  // every check finds the transfer due
  nodes_.worker->Timings.CRCResetRounds = 2;

  const auto requests = Deliver(frames);
  // One frame per missing number, in answer to fragment 5. This request is not counted as a round.
  ASSERT_EQ(requests.size(), 2u);
  auto asked = vt_common::CRCFragmentParamsGet(Received(requests[0]), testing::kFileSyncKey, {});
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->FragmentNum, "1");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(Transfers(), 1u);

  // No answer comes: a round of requests per check, then the transfer goes.
  EXPECT_EQ(nodes_.worker->CRCFileTimeResetCheck().size(), 2u);
  EXPECT_EQ(nodes_.worker->CRCFileTimeResetCheck().size(), 2u);
  // The round counter went to 1 and 2 in the checks before; here it reaches 3, which exceeds
  // CRCResetRounds, so the transfer is erased and nothing is asked.
  EXPECT_EQ(nodes_.worker->CRCFileTimeResetCheck().size(), 0u);
  EXPECT_EQ(Transfers(), 0u);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(IntegritySyncTest, OnlyListedPathsAndParsableSettingsFilesAreWritten) {
  const std::string stray = nodes_.Listed("not-listed.conf");
  // The path is compared with the worker's list before a transfer is started, so the refusal does
  // not depend on the other fields.
  vt_common_typedef::TVTFileFragment fragment{
      stray, "0644", "root", "root", false, false, "0", "0", false, "",
  };
  EXPECT_TRUE(nodes_.worker->ProcessFileFragment(fragment).empty());
  EXPECT_FALSE(std::filesystem::exists(stray));

  // A cluster.json that does not parse is never written.
  const std::string cluster_json = nodes_.worker_root_.paths().ClusterJson();
  const std::string before = NodeRootForTest::Read(cluster_json);
  // UpdateFile expects IntegrityMux to be held, as it is when a completed transfer calls it.
  toolchains::MutexLock lock(&nodes_.worker->IntegrityMux);
  nodes_.worker->UpdateFile("{\"intervals\": ", cluster_json, "0640", "root", "root");
  // This one parses but lacks what the node needs. The mode 0640 is valid in both calls, so it is
  // the settings check that refuses them, before anything is written.
  nodes_.worker->UpdateFile(R"({"intervals": {}})", cluster_json, "0640", "root", "root");
  EXPECT_EQ(NodeRootForTest::Read(cluster_json), before);
}

// One pass over a broken cluster.json is tolerated; the pass returns false only at the second
// broken one in a row. The passes here see good, broken, good, broken, broken.
TEST_F(IntegritySyncTest, ABrokenClusterJsonStopsTheNodeOnlyAtTheSecondPass) {
  const std::string cluster_json = nodes_.master_root_.paths().ClusterJson();
  ASSERT_TRUE(nodes_.master->IntegrityHasherPass());
  NodeRootForTest::Write(cluster_json, "{\"half");
  EXPECT_TRUE(nodes_.master->IntegrityHasherPass());
  NodeRootForTest::Write(cluster_json, testing::kClusterJson);
  EXPECT_TRUE(nodes_.master->IntegrityHasherPass());  // saved whole: the count starts again
  NodeRootForTest::Write(cluster_json, "{\"half");
  EXPECT_TRUE(nodes_.master->IntegrityHasherPass());
  EXPECT_FALSE(nodes_.master->IntegrityHasherPass());
  // A count of one shows that the tolerated passes did not log the termination line.
  EXPECT_EQ(nodes_.master_root_.Count("TVTClusterState:LaunchIntegrityHasher:error - Cluster data "
                                      "hash changed, triggering termination"),
            1u);
}

}  // namespace
}  // namespace vt_cluster_state
