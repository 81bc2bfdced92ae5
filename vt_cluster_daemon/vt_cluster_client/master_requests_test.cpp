// A master's listener and a worker's link over an in-memory connection:
// an operator's scan request reaches the worker, which runs the test bed's
// agent_control as a real process and reports back; a debug level set on
// the master reaches the worker and switches its fragment lines.
#include <gtest/gtest.h>

#include <thread>

#include "toolchains/file_tools/built_program_for_test.hpp"
#include "toolchains/file_tools/temp_dir_for_test.hpp"
#include "toolchains/net_tools/mem_conn.hpp"
#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_cluster_daemon/vt_cluster_server/server_testing.hpp"
#include "vt_cluster_daemon/vt_cluster_state/agent_tools_for_test.hpp"
#include "vt_common/encrypted_item.hpp"

namespace vt_cluster_client {
namespace {

using toolchains::testing::BuiltProgramForTest;
using namespace std::chrono_literals;
using vt_cluster_server::testing::Frame;
using vt_cluster_server::testing::LogCapture;
using vt_cluster_server::testing::MakeState;
using vt_cluster_state::testing::AgentToolsForTest;
namespace net = toolchains::net;

// Shared by both nodes and by Operator, so an item sealed by one side opens on the other.
const std::string kKey(32, 'k');

// Runs both nodes in one process. Operator seals a request and hands it to the master's
// dispatcher; master_writer_ sends it over pair_ to the client's threads; the worker's answer
// returns through WorkerClientChan to master_receiver_. The tests follow this path through the two
// logs, waiting for a line before they check state that another thread changes.
class MasterRequestsTest : public ::testing::Test {
 protected:
  // Links a master and a worker whose link comes from `worker_addr`.
  void Link(const std::string& worker_addr) {
    master_ = MakeState(dir_ / "master", "master", master_log_.Fn(), kKey);
    worker_ = MakeState(dir_ / "worker", "worker", worker_log_.Fn(), kKey);
    ASSERT_TRUE(AgentToolsForTest::Install(worker_->Paths.root,
                                           BuiltProgramForTest(VT_AGENT_CONTROL_BIN),
                                           BuiltProgramForTest(VT_AGENT_GROUPS_BIN)));
    // With no listener to accept the worker, the steps below register its connection and start the
    // master's receiver and writer by hand.
    server_ =
        vt_cluster_server::TVTClusterServer::WithoutListenersForTest(master_log_.Fn(), *master_);
    pair_ = net::MakeMemConnPair("127.0.0.1:31000", worker_addr);  // a: the master's end
    {
      toolchains::MutexLock lock(&master_->WorkerClientMux);
      master_->WorkerClients[pair_.a->RemoteIP()] = pair_.a;
    }
    master_receiver_ =
        std::jthread([this](std::stop_token st) { server_->BranchClientReceiver(st, pair_.a); });
    master_writer_ = std::jthread([this](std::stop_token st) { server_->MessageWriteThread(st); });
    auto client = TVTClusterClient::Init(worker_log_.Fn(), *worker_, worker_->Config);
    ASSERT_TRUE(client.has_value());
    client_ = std::move(*client);
    client_->OutClientThreadsInit(pair_.b);
  }
  void TearDown() override {
    // The client stops first: its writer returns on a stop request, whereas a link that merely
    // dropped would make it dial again. client_ is null when Link gave up early.
    if (client_) client_->Stop();
    if (pair_.a) pair_.a->Close();
    // Assigning an empty jthread requests a stop and joins the old thread. The close above comes
    // first so that the receiver is not left reading from a quiet link during the join.
    master_receiver_ = {};
    master_writer_ = {};
  }
  // What the operator tool sends, handed to the master's dispatcher.
  void Operator(const std::string& flag, const std::string& plaintext) {
    auto conn = net::MakeMemConnPair("127.0.0.1:50000", "127.0.0.1:31100").b;
    const std::string frame =
        Frame(flag, std::vector<std::string>{*vt_common::MakeEncryptedItem(kKey, plaintext)});
    // The dispatcher takes a frame without its length prefix: of 4:QUJD it would get QUJD.
    server_->BranchRequestHandle(conn, std::string_view(frame).substr(frame.find(':') + 1));
  }

  toolchains::testing::TempDirForTest dir_;
  LogCapture master_log_, worker_log_;
  std::unique_ptr<vt_cluster_state::TVTClusterState> master_, worker_;
  std::unique_ptr<vt_cluster_server::TVTClusterServer> server_;
  net::MemConnPair pair_;
  std::jthread master_receiver_, master_writer_;
  std::unique_ptr<TVTClusterClient> client_;
};

TEST_F(MasterRequestsTest, AGroupScanRunsOnTheWorkerAndItsReportIsLoggedOnTheMaster) {
  Link("198.18.0.2:40000");
  AgentToolsForTest::WriteState(worker_->Paths.root, {{"agents",
                                                       {{{"id", "001"},
                                                         {"name", "web1"},
                                                         {"ip", "10.0.0.1"},
                                                         {"state", "Active"},
                                                         {"groups", {"web"}}},
                                                        {{"id", "002"},
                                                         {"name", "web2"},
                                                         {"ip", "10.0.0.2"},
                                                         {"state", "Disconnected"},
                                                         {"groups", {"web"}}},
                                                        {{"id", "003"},
                                                         {"name", "db1"},
                                                         {"ip", "10.0.0.3"},
                                                         {"state", "Active"},
                                                         {"groups", {"db"}}}}}});
  // Of the three agents, 001 alone is both in group web and Active: 002 is disconnected and 003
  // belongs to db. So one scan is expected.
  Operator("malscan_group", "web:/tmp|/var/www");
  ASSERT_TRUE(master_log_.WaitFor("reported a succesful scan for agent ids:"));
  ASSERT_TRUE(master_log_.WaitFor("001"));
  std::vector<std::vector<std::string>> scans;
  for (auto& call : AgentToolsForTest::Calls(worker_->Paths.root, "agent_control")) {
    if (call.front() == "-f") scans.push_back(call);
  }
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(scans[0].begin(), scans[0].begin() + 5),
            (std::vector<std::string>{"-f", "malware-scan0", "-u", "001", "-b"}));
  // The paths split by | arrive joined by a space. rfind at position 0 tests the prefix, which
  // leaves out whatever follows scanid:.
  EXPECT_EQ(scans[0][5].rfind("/tmp /var/www scanid:", 0), 0u) << scans[0][5];

  // An agent that is connected nowhere: the worker reports a bypass.
  Operator("malscan_agent", "002:/tmp");
  ASSERT_TRUE(master_log_.WaitFor(
      "TVTClusterServer:BranchRequestHandle:info - Cluster node:198.18.0.2:40000 , reported scan "
      "bypass, no listed agents connected."));
  // A name holding ":" splits into an option no worker knows.
  Operator("malscan_agent", "a:b:/tmp");
  ASSERT_TRUE(master_log_.WaitFor("reported the following errors during malwarescan:"));
  ASSERT_TRUE(master_log_.WaitFor(
      "TVTClusterState:MalwareScan:error - Unknown option pased to malware scan: (agent:a)"));
}

TEST_F(MasterRequestsTest, AHungScanNeitherBlocksTheLinkNorLosesTheReport) {
  Link("198.18.0.2:40000");
  // Set before the request and well under the script's 10 s sleep, so the limit is what ends the
  // scan.
  worker_->Timings.MalwareScanRunLimit = 1500ms;
  // Answers the -lc listing with 001 as Active, so that a scan is started at all; other calls hang
  // on a background sleep.
  ASSERT_TRUE(AgentToolsForTest::InstallScript(worker_->Paths.root, R"(
if [ "$1" = "-lc" ]; then echo "   ID: 001, Name: web1, IP: 10.0.0.1, Active"; exit 0; fi
sleep 10 & wait
)"));
  Operator("malscan_agent", "001:/tmp");
  // The next message from the master is handled while the scan hangs.
  Operator("debug", "2");
  // 1000 ms is less than the 1500 ms limit: a receiver that waited for the scan could not log the
  // new level in time.
  EXPECT_TRUE(worker_log_.WaitFor("Changed debugging level to: 2", 1, 1000ms));
  EXPECT_EQ(worker_log_.Count("time limit"), 0) << "the debug level waited for the scan";

  // The report is queued once the scan has failed. 5 s is still short of the 10 s sleep, so it
  // cannot stem from a script that ran to its end.
  ASSERT_TRUE(master_log_.WaitFor("reported the following errors during malwarescan:", 1, 5s));
  ASSERT_TRUE(master_log_.WaitFor(" - time limit of 1.5s exceeded (agent 001)", 1, 2s));
  EXPECT_EQ(worker_log_.Count(" - time limit of 1.5s exceeded (agent 001)"), 1);
}

TEST_F(MasterRequestsTest, DebugThreeSetOnTheMasterReachesALoopbackWorkerAndTenSwitchesLinesOff) {
  Link("127.0.0.1:40000");
  Operator("debug", "3");
  ASSERT_TRUE(worker_log_.WaitFor(
      "TVTClusterClient:OutClientRequestHandle:info - Changed debugging level to: 3"));
  EXPECT_EQ(master_->DebugLevel(), "3");
  EXPECT_EQ(worker_->DebugLevel(), "3");
  // The level's own message arrived before the level was set; the next
  // frames from the master are each logged as a fragment on the worker,
  // and the worker's frames on the master.
  worker_log_.Clear();
  master_log_.Clear();
  // One probe in each direction, as each side logs the fragments it receives. Both lines bear the
  // same prefix, so the sender named at the end tells them apart.
  ASSERT_TRUE(server_->QueueFrame(pair_.a, Frame("probe_one", std::nullopt)));
  worker_->WorkerClientChan.push(Frame("probe_two", std::nullopt));
  ASSERT_TRUE(worker_log_.WaitFor(
      "TVTClusterServer:BranchReceiver:fragment - Received fragment from master"));
  ASSERT_TRUE(master_log_.WaitFor(
      "TVTClusterServer:BranchReceiver:fragment - Received fragment from 127.0.0.1:40000"));

  // A higher number does not mean more output here: 10 turns off the fragment lines that 3 turned
  // on.
  Operator("debug", "10");
  ASSERT_TRUE(worker_log_.WaitFor("Changed debugging level to: 10"));
  EXPECT_EQ(worker_->DebugLevel(), "10");
  // Lines logged while level 3 still held must not count towards the zero expected below.
  worker_log_.Clear();
  master_log_.Clear();
  ASSERT_TRUE(server_->QueueFrame(pair_.a, Frame("probe_three", std::nullopt)));
  worker_->WorkerClientChan.push(Frame("probe_four", std::nullopt));
  // Seeing both probes arrive gives the zero counts their meaning: without this they would also
  // hold for frames not yet received.
  ASSERT_TRUE(worker_log_.WaitFor("probe_three"));
  ASSERT_TRUE(master_log_.WaitFor("probe_four"));
  std::this_thread::sleep_for(200ms);  // a fragment line would follow its message
  EXPECT_EQ(worker_log_.Count("fragment"), 0);
  EXPECT_EQ(master_log_.Count("fragment"), 0);
}

TEST_F(MasterRequestsTest, AnUnreadableDebugMessageOnTheLinkChangesNothing) {
  Link("127.0.0.1:40000");
  worker_->SetDebugLevel("2");
  // Goes straight onto the link, so that the worker, not the master's dispatcher, is the one to
  // refuse it. RouteDebug then returns before SetDebugLevel, and the level stays at 2.
  ASSERT_TRUE(server_->QueueFrame(
      pair_.a, Frame("debug", std::vector<std::string>{*vt_common::MakeEncryptedItem(kKey, "")})));
  ASSERT_TRUE(worker_log_.WaitFor(
      "TVTClusterClient:OutClientRequestHandle:error - Failed to parse debugging mode."));
  EXPECT_EQ(worker_log_.Count("VT_COMMON:DebugModeParamsGet:error - return value empty."), 1);
  EXPECT_EQ(worker_->DebugLevel(), "2");
}

TEST(ChooseMalwareScanReport, ErrorsWinOverAgentsAndBypassEmptiesTheData) {
  using R = vt_common_typedef::TVTMalwareScanResponse;
  EXPECT_EQ(ChooseMalwareScanReport({{"001", "004"}, {}, false}), (R{"success", "001\n004"}));
  // Errors win although agent 001 was scanned; its id is dropped from the report.
  EXPECT_EQ(ChooseMalwareScanReport({{"001"}, {"a", "b", "c", "d"}, false}),
            (R{"errors", "a\nb\nc\nd"}));
  // Bypass is looked at when Errors is not empty: with no error text this outcome would be
  // reported as a success with empty data.
  EXPECT_EQ(ChooseMalwareScanReport({{}, {"bypassing"}, true}), (R{"bypass", ""}));
}

}  // namespace
}  // namespace vt_cluster_client
