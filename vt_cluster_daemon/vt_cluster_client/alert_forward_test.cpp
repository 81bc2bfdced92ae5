// Alert forwarding end to end over real TLS on loopback: sealed items put
// on a worker's AlertQueueChan (as its listener does for the relay) reach
// the master's daily alert file, in order, also when the link drops while
// the forwarder holds items and the worker dials again.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "toolchains/crypt/random.hpp"
#include "toolchains/file_tools/file_read.hpp"
#include "toolchains/file_tools/temp_dir_for_test.hpp"
#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"
#include "vt_cluster_daemon/vt_cluster_client/link_testing.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_cluster_daemon/vt_cluster_server/server_testing.hpp"
#include "vt_common/encrypted_item.hpp"

namespace vt_cluster_client {
namespace {

using namespace std::chrono_literals;
using vt_cluster_server::TVTClusterServer;
using vt_cluster_server::testing::Frame;
using vt_cluster_server::testing::LogCapture;
using vt_cluster_server::testing::MakeState;

// Holds the master's receiving thread inside the log line of a message
// whose flag is "stall" until opened, so that the worker's writer blocks.
class Gate {
 public:
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
};

class AlertForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    toolchains::LogFn master_log = [this](int id, std::string_view line) {
      if (line.ends_with(":stall")) gate_.Pass();
      master_log_.Fn()(id, line);
    };
    master_ = MakeState(dir_.path() + "/master", "master", master_log, master_key_);
    OpenMasterDayFile();
    auto opts = vt_cluster_server::TVTClusterServerOpts::ForPaths(master_->Paths);
    opts.ListenHost = "127.0.0.1";
    opts.ClusterPort = "0";
    opts.CLIPort = "0";
    auto server = TVTClusterServer::Init(master_log, *master_, opts);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    server_->LaunchServerCoreThreads();

    ASSERT_TRUE(testing::ProvisionWorker(master_->Paths.SslDir(), worker_paths_.SslDir()));
    worker_ = MakeState(worker_paths_.root, "worker", worker_log_.Fn(), "",
                        std::to_string(server_->ListenerPort()));
    // The worker has the key file already: no key exchange on this link.
    std::filesystem::create_directories(worker_->Paths.EtcDir());
    std::ofstream(worker_->Paths.CommsKey()) << master_key_;
    auto client = TVTClusterClient::Init(worker_log_.Fn(), *worker_, worker_->Config,
                                         TVTClusterClientOpts{.AttemptPause = 50ms});
    ASSERT_TRUE(client.has_value());
    client_ = std::move(*client);
  }
  void TearDown() override {
    gate_.Open();
    if (client_) client_->Stop();
    if (server_) server_->Stop();
  }

  void OpenMasterDayFile() {
    master_->Now = [] { return vt_cluster_state::TVTClusterState::Clock::from_time_t(1709640000); };
    const auto day_dir = std::filesystem::path(master_->Paths.AlertsDir()) / "2024/Mar";
    std::filesystem::create_directories(day_dir);
    for (const char* day : {"04", "05", "06"}) {
      std::ofstream(day_dir / (std::string("tevra-alerts-") + day + ".json"));
    }
    ASSERT_TRUE(master_->InitAlertFileTimes());
    toolchains::MutexLock lock(&master_->AlertTimeDateMux);
    alert_file_ = master_->TevraAlertsPath;
  }

  static std::string Alert(int n) { return R"({"alert":)" + std::to_string(n) + "}"; }

  // Seals alerts [from, to) and queues them as the worker's listener does.
  void QueueAlerts(int from, int to) {
    std::vector<std::string> items;
    for (int n = from; n < to; ++n) {
      items.push_back(vt_common::MakeEncryptedItem(master_key_, Alert(n)).value());
    }
    for (auto& item : items) worker_->AlertQueueChan.push(std::move(item));
  }

  // The file content once alerts [0, count) are in.
  static std::string Expected(int count) {
    std::string text;
    for (int n = 0; n < count; ++n) text += "\n" + Alert(n);
    return text;
  }
  [[nodiscard]] bool WaitForFile(int count) const {
    const std::string want = Expected(count);
    for (int i = 0; i < 2000; ++i) {
      if (toolchains::file_tools::FileReadBytes(alert_file_).value_or("").size() >= want.size()) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  [[nodiscard]] std::string FileText() const {
    return toolchains::file_tools::FileReadBytes(alert_file_).value_or("?");
  }

  // Blocks the link's writer: the master stops reading inside "stall",
  // then large frames fill the socket buffers until frames stay queued.
  void BlockTheWriter() {
    gate_.Close();
    worker_->WorkerClientChan.push(Frame("stall", std::nullopt));
    const std::vector<std::string> big(1, std::string(256 * 1024, 'p'));
    for (int i = 0; i < 400; ++i) {
      worker_->WorkerClientChan.push(Frame("filler", big));
      std::this_thread::sleep_for(20ms);
      if (worker_->WorkerClientChan.size() >= 2) return;
    }
    FAIL() << "the writer never blocked";
  }

  const std::string master_key_ = toolchains::crypt::GenerateKey().value_or(std::string(32, 'k'));
  toolchains::testing::TempDirForTest dir_;
  const vt_constants::TevraPaths worker_paths_{.root = dir_.path() + "/worker"};
  Gate gate_;
  LogCapture master_log_, worker_log_;
  std::string alert_file_;
  std::unique_ptr<vt_cluster_state::TVTClusterState> master_, worker_;
  std::unique_ptr<TVTClusterServer> server_;
  std::unique_ptr<TVTClusterClient> client_;
};

TEST_F(AlertForwardTest, QueuedAlertsReachTheMastersFileInOrderAcrossALinkDrop) {
  // A stop signal left over from before this link does not stop its forwarder.
  worker_->ClientAlertQueueThreadKillChan.push(true);
  client_->LaunchClientCoreThreads();
  QueueAlerts(0, 200);
  ASSERT_TRUE(WaitForFile(200));
  EXPECT_EQ(FileText(), Expected(200));
  EXPECT_EQ(worker_->ClientAlertQueueThreadKillChan.size(), 0u);

  // With the writer blocked and WorkerClientChan full, the forwarder holds
  // the next alerts in AlertQueue when the link drops.
  BlockTheWriter();
  while (worker_->WorkerClientChan.try_push(Frame("filler", std::nullopt))) {
  }
  QueueAlerts(200, 700);
  std::this_thread::sleep_for(100ms);  // the forwarder gathers and waits for room
  EXPECT_EQ(worker_->WorkerClientChan.size(), worker_->WorkerClientChan.capacity());
  client_->CurrentConn()->Close();
  ASSERT_TRUE(
      worker_log_.WaitFor("TVTClusterClient:ConnectionHandlerStart - connection "
                          "established.",
                          2));
  // More alerts while the next link's forwarder takes over.
  QueueAlerts(700, 800);
  gate_.Open();

  ASSERT_TRUE(WaitForFile(800));
  EXPECT_EQ(FileText(), Expected(800)) << "every alert once, in order";
  EXPECT_EQ(master_log_.Count("Failed to get alert parameter data."), 0);
}

// The master closes a link while alerts the worker wrote into it are still
// unread (as it does when its own writes to that worker time out): the
// worker sends what the master has not confirmed again on its next link,
// and the master writes each alert once.
TEST_F(AlertForwardTest, AlertsTheMasterNeverReadComeAgainOnTheNextLinkOnce) {
  client_->LaunchClientCoreThreads();
  QueueAlerts(0, 100);
  ASSERT_TRUE(WaitForFile(100));

  gate_.Close();  // the master stops reading inside "stall"
  worker_->WorkerClientChan.push(Frame("stall", std::nullopt));
  QueueAlerts(100, 150);
  std::this_thread::sleep_for(200ms);  // written into the connection, unread
  ASSERT_EQ(FileText(), Expected(100));
  {
    toolchains::MutexLock lock(&master_->WorkerClientMux);
    auto peer = master_->WorkerClients.find("127.0.0.1");
    ASSERT_NE(peer, master_->WorkerClients.end());
    peer->second->Close();  // what was unread is gone with it
  }
  gate_.Open();
  ASSERT_TRUE(
      worker_log_.WaitFor("TVTClusterClient:ConnectionHandlerStart - connection "
                          "established.",
                          2));
  QueueAlerts(150, 200);
  ASSERT_TRUE(WaitForFile(200));
  std::this_thread::sleep_for(200ms);  // any late copy would land by now
  EXPECT_EQ(FileText(), Expected(200)) << "every alert once, in order";
}

}  // namespace
}  // namespace vt_cluster_client
