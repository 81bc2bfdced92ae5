// A master's listener and a worker's link in one process over real TLS on
// loopback (port 0, temporary directories): the worker obtains the master
// key, and survives a master restart without asking for it again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "toolchains/crypt/random.hpp"
#include "toolchains/file_tools/file_read.hpp"
#include "toolchains/file_tools/temp_dir_for_test.hpp"
#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"
#include "vt_cluster_daemon/vt_cluster_client/link_testing.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_cluster_daemon/vt_cluster_server/server_testing.hpp"

namespace vt_cluster_client {
namespace {

using namespace std::chrono_literals;
using vt_cluster_server::TVTClusterServer;
using vt_cluster_server::testing::Frame;
using vt_cluster_server::testing::LogCapture;
using vt_cluster_server::testing::MakeState;

class LinkTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = MakeState(dir_.path() + "/master", "master", master_log_.Fn(), master_key_);
    StartMaster("0");
    ASSERT_TRUE(testing::ProvisionWorker(master_->Paths.SslDir(), worker_paths_.SslDir()));
    worker_ = MakeState(worker_paths_.root, "worker", worker_log_.Fn(), "",
                        std::to_string(server_->ListenerPort()));
    std::filesystem::create_directories(worker_->Paths.EtcDir());
    auto client = TVTClusterClient::Init(
        worker_log_.Fn(), *worker_, worker_->Config,
        TVTClusterClientOpts{
            .AttemptPause = 50ms, .KeyFileUser = owner_.user, .KeyFileGroup = owner_.group});
    ASSERT_TRUE(client.has_value());
    client_ = std::move(*client);
  }
  void TearDown() override {
    if (client_) client_->Stop();
    if (server_) server_->Stop();
  }

  void StartMaster(const std::string& port) {
    auto opts = vt_cluster_server::TVTClusterServerOpts::ForPaths(master_->Paths);
    opts.ListenHost = "127.0.0.1";
    opts.ClusterPort = port;
    opts.CLIPort = "0";
    auto server = TVTClusterServer::Init(master_log_.Fn(), *master_, opts);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    server_->LaunchServerCoreThreads();
  }

  // The signals still pending; the alert forwarder takes its own (its
  // behaviour is in alert_forward_test.cpp).
  int StopSignalsRaised() {
    int n = 0;
    for (auto* q :
         {&worker_->ClientIntegrityHashCheckerKillChan, &worker_->ClientKeySendThreadKillChan,
          &worker_->ClientGlobalAgentThreadKillChan}) {
      n += q->try_pop().value_or(false) ? 1 : 0;
    }
    return n;
  }

  const std::string master_key_ = toolchains::crypt::GenerateKey().value_or(std::string(32, 'k'));
  const testing::KeyOwner owner_ = testing::TestKeyOwner();
  toolchains::testing::TempDirForTest dir_;
  const vt_constants::TevraPaths worker_paths_{.root = dir_.path() + "/worker"};
  LogCapture master_log_, worker_log_;
  std::unique_ptr<vt_cluster_state::TVTClusterState> master_, worker_;
  std::unique_ptr<TVTClusterServer> server_;
  std::unique_ptr<TVTClusterClient> client_;
};

TEST_F(LinkTlsTest, AWorkerWithoutTheKeyFileObtainsTheMastersKey) {
  client_->LaunchClientCoreThreads();
  ASSERT_TRUE(worker_log_.WaitFor(
      "TVTClusterClient.OutClientRequestHandle:info - Succesfully parsed AES master key."));

  EXPECT_EQ(toolchains::file_tools::FileReadBytes(worker_->Paths.CommsKey()).value_or(""),
            master_key_);
  struct stat st {};
  ASSERT_EQ(::stat(worker_->Paths.CommsKey().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, owner_.uid);
  EXPECT_EQ(st.st_gid, owner_.gid);
  EXPECT_EQ(worker_->MasterKey(), master_key_);

  EXPECT_EQ(master_log_.Count("TVTClusterServer:TLSListenerStart - ip 127.0.0.1 connected."), 1);
  EXPECT_EQ(
      master_log_.Count("TVTClusterServer:BranchClientMasterKeySync: Key sync request detected"),
      1);
  EXPECT_EQ(worker_log_.Count("TVTClusterClient:ConnectionHandlerStart - connection established."),
            1);
  EXPECT_EQ(worker_log_.Count("Successfully received and stored master encryption key."), 1);
  for (const auto& line : worker_log_.Lines())
    EXPECT_EQ(line.find("error"), std::string::npos) << line;
}

TEST_F(LinkTlsTest, AfterAMasterRestartTheWorkerRedialsAndGoesOnWithoutAskingForTheKey) {
  client_->LaunchClientCoreThreads();
  ASSERT_TRUE(worker_log_.WaitFor("Succesfully parsed AES master key."));
  const uint16_t port = server_->ListenerPort();

  server_->Stop();
  server_.reset();
  StartMaster(std::to_string(port));

  // The first write after the restart may still reach the old socket; a
  // later one fails, which sends the stop signals and re-dials.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (worker_log_.Count("Starting Client Connection Handler...") < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    worker_->WorkerClientChan.push(Frame("before_restart", std::nullopt));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(
      master_log_.WaitFor("TVTClusterServer:TLSListenerStart - ip 127.0.0.1 connected.", 2));
  worker_->WorkerClientChan.push(Frame("after_restart", std::nullopt));
  ASSERT_TRUE(master_log_.WaitFor("Unknown handler flag detected:after_restart"));

  EXPECT_EQ(StopSignalsRaised(), 3);
  EXPECT_EQ(master_log_.Count("Key sync request detected"), 1);
  EXPECT_EQ(worker_log_.Count("Failed to transmit data."), 0)
      << "the master going away is not logged";
  EXPECT_EQ(worker_log_.Count("TVTClusterClient:ConnectionHandlerStart - connection established."),
            2);
}

}  // namespace
}  // namespace vt_cluster_client
