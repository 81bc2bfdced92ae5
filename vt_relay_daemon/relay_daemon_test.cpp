/*
 * Runs the whole daemon on a background thread, mostly against a fake node, and checks its exit
 * status, log lines, socket file and pid file. A test writes the configuration and the key first,
 * because Run reads them as soon as Launch starts it, and puts the fake node's port into the
 * options. Status then collects the result, and TearDown ends a run that a failed assertion left
 * going.
 */
#include "vt_relay_daemon/relay_daemon.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "toolchains/file_tools/file_read.hpp"
#include "vt_relay_daemon/vt_relay_daemon_state/relay_testing.hpp"
#include "vt_relay_daemon/vt_relay_net_client/fake_node_for_test.hpp"

namespace vt_relay_daemon {
namespace {

using namespace std::chrono_literals;
using toolchains::net::Deadline;
using toolchains::net::UnixConn;
using vt_relay_daemon_state::TVTRelayMainBlockChan;
using vt_relay_daemon_state::TVTRelayOpts;
using vt_relay_daemon_state::TVTRelayTermChan;
using vt_relay_daemon_state::testing::kTestKey;
using vt_relay_daemon_state::testing::LogCapture;
using vt_relay_daemon_state::testing::RelayRootForTest;
using vt_relay_daemon_state::testing::WorkerConf;
using vt_relay_net_client::testing::FakeNode;

// Must match the daemon's log text letter for letter, spelling included, as the tests wait for and
// count these exact lines.
constexpr char kStartedLine[] = "vc-relayd:Succesfully started relay daemon...";
constexpr char kShutdownLine[] = "vc-relayd:Succesfully shutdown relay daemon...";

class RelayDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { vt_relay_net_client::testing::WriteNodeCerts(root_.paths()); }

  // Runs the daemon in a thread; Status() waits for its exit status.
  void Launch(TVTRelayOpts opts = RelayRootForTest::FastOpts()) {
    // The thread reads daemon_ and both channels through this, so none of them may be replaced
    // while a run is going; a second Launch has to come after Status.
    daemon_ = std::make_unique<TVTRelayDaemon>(log_.Fn(), root_.paths(), std::move(opts));
    run_ = std::async(std::launch::async,
                      [this] { return daemon_->Run(chan_term_, chan_main_block_); });
  }
  int Status() {
    // The limit turns a hung relay into a test failure, where get() alone would block forever.
    if (run_.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the relay did not stop";
      // Run returns only 0 or 1, so -1 cannot pass for a real status.
      return -1;
    }
    // get() leaves run_ invalid, so Status works once per Launch and TearDown has to ask valid()
    // before it waits.
    return run_.get();
  }
  [[nodiscard]] bool SocketExists() const {
    return std::filesystem::exists(root_.paths().RelaySocket());
  }
  void TearDown() override {
    // Set before the wait: a daemon still blocked on the channel would otherwise never return. The
    // daemon is destroyed last, once Run no longer uses it.
    chan_main_block_->Set(true);
    if (run_.valid()) run_.wait();
    daemon_.reset();
  }

  RelayRootForTest root_;
  LogCapture log_;
  std::shared_ptr<TVTRelayTermChan> chan_term_ = std::make_shared<TVTRelayTermChan>(1);
  std::shared_ptr<TVTRelayMainBlockChan> chan_main_block_ =
      std::make_shared<TVTRelayMainBlockChan>();
  std::unique_ptr<TVTRelayDaemon> daemon_;
  std::future<int> run_;
};

// No key is written, yet the log holds a single line: the node type is checked before the key is
// read, so no key attempt is logged.
TEST_F(RelayDaemonTest, OnAMasterTheRelayEndsWithStatusZeroWithoutTheSocket) {
  root_.WriteConf(WorkerConf("master"));
  Launch();
  EXPECT_EQ(Status(), 0);
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "vc-relayd:info - Master node detected, aborting boot operation."}));
  EXPECT_FALSE(SocketExists());
  EXPECT_FALSE(std::filesystem::exists(root_.paths().RelayPidFile()));
}

// With 3 attempts the state logs two waiting lines, (1/3) and (2/3), then Run adds its own error
// line and the error text. Only these last two are compared.
TEST_F(RelayDaemonTest, AWorkerWithoutTheKeyEndsWithStatusOneAfterTheAttempts) {
  root_.WriteConf(WorkerConf());
  Launch();
  EXPECT_EQ(Status(), 1);
  const auto lines = log_.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "vc-relayd:error - Failed to init relayd state");
  EXPECT_EQ(lines.back(),
            "vt_relay_daemon_state:Init:error - Failed to read master communication key from disk "
            "after 3 attempts.");
  EXPECT_FALSE(SocketExists());
}

// The client is already started when the socket server fails, hence the fake node. Lines are
// counted instead of compared by position, since the client runs at the same time.
TEST_F(RelayDaemonTest, ASocketThatCannotBeGivenToItsOwnerEndsWithStatusOne) {
  root_.WriteConf(WorkerConf());
  root_.WriteKey();
  FakeNode node(root_.paths(), kTestKey);
  auto opts = RelayRootForTest::FastOpts();
  opts.DestinationPort = node.Port();
  opts.SocketUser = "no-such-user-vt";
  Launch(opts);
  EXPECT_EQ(Status(), 1);
  EXPECT_EQ(log_.Count("vc-relayd:error - Failed to initialize unix socket server"), 1u);
  EXPECT_EQ(log_.Count("TVTRelayUnixSocketServer:InitSocketListener:error - Failed to find user "
                       "no-such-user-vt"),
            1u);
}

TEST_F(RelayDaemonTest, AlertsWrittenToTheSocketReachTheNodeUntilTheNodeHangsUp) {
  root_.WriteConf(WorkerConf());
  root_.WriteKey();
  FakeNode node(root_.paths(), kTestKey);
  auto opts = RelayRootForTest::FastOpts();
  opts.DestinationPort = node.Port();
  Launch(opts);
  // Logged after the socket and the pid file are in place, so both can be used from here on.
  ASSERT_TRUE(log_.WaitFor(kStartedLine));
  // The daemon is a thread of the test process, so the file holds the test's own id.
  EXPECT_EQ(toolchains::file_tools::FileReadBytes(root_.paths().RelayPidFile()).value_or(""),
            std::to_string(::getpid()));

  auto manager = UnixConn::Dial(root_.paths().RelaySocket(), Deadline::After(5s));
  ASSERT_TRUE(manager.has_value()) << manager.error().message();
  // Three lines go in and two alerts come out: the --other line is dropped and the --json_data:
  // prefix is removed.
  ASSERT_TRUE((*manager)->WriteAll("--json_data:{\"id\":1}\n--other:x\n--json_data:{\"id\":2}\n",
                                   Deadline::After(5s)));
  EXPECT_EQ(node.WaitForAlerts(2), (std::vector<std::string>{R"({"id":1})", R"({"id":2})"}));

  node.CloseConnection();
  EXPECT_EQ(Status(), 0);
  EXPECT_EQ(log_.Count(kShutdownLine), 1u);
  EXPECT_FALSE(SocketExists());
}

// The inner block ends the first daemon before its fake node goes away.
TEST_F(RelayDaemonTest, ATerminationSignalOrAnUnreachableNodeEndsTheRunWithStatusZero) {
  root_.WriteConf(WorkerConf());
  root_.WriteKey();
  {
    FakeNode node(root_.paths(), kTestKey);
    auto opts = RelayRootForTest::FastOpts();
    opts.DestinationPort = node.Port();
    Launch(opts);
    ASSERT_TRUE(log_.WaitFor(kStartedLine));
    ASSERT_TRUE(chan_term_->try_push(SIGINT));
    EXPECT_EQ(Status(), 0);
    EXPECT_FALSE(SocketExists());
    daemon_.reset();
  }
  // The first run's end has set the old channel, so the second run gets a fresh one and must end
  // through its own failed dialling.
  chan_main_block_ = std::make_shared<TVTRelayMainBlockChan>();
  auto opts = RelayRootForTest::FastOpts();
  opts.DestinationPort = "1";  // nothing listens there
  Launch(opts);
  EXPECT_EQ(Status(), 0);
  // log_ spans both runs: one shutdown line from each.
  EXPECT_EQ(log_.Count(kShutdownLine), 2u);
}

}  // namespace
}  // namespace vt_relay_daemon
