// The master's file sync routes behind the real dispatcher: a worker's
// requests and reports, as the worker builds them, answered on WriteChan
// for the asking connection, and the answers applied by the worker.
#include <gtest/gtest.h>

#include <filesystem>

#include "toolchains/net_tools/mem_conn.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_cluster_daemon/vt_cluster_server/server_testing.hpp"
#include "vt_cluster_daemon/vt_cluster_state/file_sync_testing.hpp"
#include "vt_common/file_sync_params.hpp"

namespace vt_cluster_server {
namespace {

namespace fs = std::filesystem;
using vt_cluster_state::testing::FileSyncNodesForTest;
using vt_cluster_state::testing::kFileSyncKey;
using vt_cluster_state::testing::NodeRootForTest;
using vt_cluster_state::testing::Received;

class FileSyncRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = TVTClusterServer::WithoutListenersForTest(log_.Fn(), *nodes_.master);
    conn_ = toolchains::net::MakeMemConnPair("198.51.100.7:40000", "127.0.0.1:31000").b;
  }
  // Hands every frame the worker queued for its link to the master's
  // dispatcher; returns the frames the master queued in answer, checking
  // that each goes back on the asking connection.
  std::vector<std::string> MasterAnswers(std::vector<std::string> frames) {
    while (auto queued = nodes_.worker->WorkerClientChan.try_pop()) frames.push_back(*queued);
    for (const std::string& frame : frames) {
      server_->BranchRequestHandle(conn_, std::string_view(frame).substr(frame.find(':') + 1));
    }
    std::vector<std::string> answers;
    while (auto out = nodes_.master->WriteChan.try_pop()) {
      EXPECT_EQ(out->TargetConn, conn_);
      answers.push_back(std::move(out->Data));
    }
    return answers;
  }

  FileSyncNodesForTest nodes_;
  testing::LogCapture log_;
  std::unique_ptr<TVTClusterServer> server_;
  ConnPtr conn_;
};

TEST_F(FileSyncRoutesTest, ASharedFileRequestIsAnsweredOnlyForAnnouncedFiles) {
  const std::string master_top = nodes_.master_root_.paths().SharedDir();
  fs::create_directories(master_top + "/web");
  const std::string content(3 * 4096 + 5, 'w');
  NodeRootForTest::Write(master_top + "/web/agent.conf", content);
  vt_cluster_state::TVTSharedConfigTurn turn;
  nodes_.master->SharedConfigsTurn(turn, {});  // hashes and announces the tree
  auto announced = nodes_.master->SharedAgentConfigBroadcastChan.try_pop();
  ASSERT_TRUE(announced.has_value());

  nodes_.worker->HandleSharedConfigAnnouncement(
      {"web", "agent.conf", announced->at("web").at("agent.conf")});
  const auto fragments = MasterAnswers({});
  ASSERT_EQ(fragments.size(), 4u);
  for (const std::string& frame : fragments) {
    auto fragment = vt_common::SharedConfigFileFragmentParamsGet(Received(frame), kFileSyncKey, {});
    ASSERT_TRUE(fragment.has_value());
    nodes_.worker->HandleSharedConfigFragment(*fragment);
  }
  EXPECT_EQ(NodeRootForTest::Read(nodes_.worker_root_.paths().SharedDir() + "/web/agent.conf"),
            content);

  // Files the last announcement did not name are never read for a worker.
  NodeRootForTest::Write(master_top + "/web/later.conf", "after the announcement");
  nodes_.worker->RequestSharedConfigFile("web", "later.conf");
  nodes_.worker->RequestSharedConfigFile("..", "etc/tevra.conf");
  EXPECT_TRUE(MasterAnswers({}).empty());
  EXPECT_EQ(log_.Count("was not announced"), 2);
}

TEST_F(FileSyncRoutesTest, ADifferingReportGetsTheFileAndAFragmentRequestItsOneFragment) {
  const std::string path = nodes_.Listed("a.conf");
  const std::string master_content(450, 'm');
  NodeRootForTest::Write(path, master_content);
  ASSERT_TRUE(nodes_.master->IntegrityHasherPass());
  NodeRootForTest::Write(path, "the worker's older copy");  // the worker's view of the file

  const auto frames = MasterAnswers(nodes_.worker->IntegrityReportFrames());
  ASSERT_EQ(frames.size(), 3u);  // 200 + 200 + 50 bytes
  // The second fragment lost on the way: once the last one is in, the
  // worker asks for it, and the master answers with that fragment alone.
  std::vector<std::string> requests;
  for (size_t i : {0u, 2u}) {
    auto fragment = vt_common::FileFragmentParamsGet(Received(frames[i]), kFileSyncKey, {});
    ASSERT_TRUE(fragment.has_value());
    for (std::string& r : nodes_.worker->ProcessFileFragment(*fragment)) requests.push_back(r);
  }
  ASSERT_EQ(requests.size(), 1u);
  const auto resent = MasterAnswers(requests);
  ASSERT_EQ(resent.size(), 1u);
  auto fragment = vt_common::FileFragmentParamsGet(Received(resent[0]), kFileSyncKey, {});
  ASSERT_TRUE(fragment.has_value());
  EXPECT_EQ(fragment->FragmentNumber, "1");
  EXPECT_TRUE(nodes_.worker->ProcessFileFragment(*fragment).empty());
  EXPECT_EQ(NodeRootForTest::Read(path), master_content);

  // Now equal: the next reports get no answer.
  EXPECT_TRUE(MasterAnswers(nodes_.worker->IntegrityReportFrames()).empty());
}

TEST_F(FileSyncRoutesTest, UnreadableItemsAreLoggedAndNotAnswered) {
  const struct {
    const char* flag;
    const char* line;
  } cases[] = {
      {"sync_integrity_file", "Failed to parse integrity list params"},
      {"crc_fragment_req", "Failed to parse CRC Fragment params"},
      {"shared_config_file_request", "Failed to parse shared config request."},
  };
  for (const auto& c : cases) {
    const std::string frame = testing::Frame(c.flag, std::vector<std::string>{"bm90IGFuIGl0ZW0="});
    EXPECT_TRUE(MasterAnswers({frame}).empty()) << c.flag;
    EXPECT_EQ(log_.Count(c.line), 1) << c.flag;
  }
}

}  // namespace
}  // namespace vt_cluster_server
