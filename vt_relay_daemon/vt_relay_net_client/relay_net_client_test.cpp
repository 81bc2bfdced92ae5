/*
 * Runs the real TVTRelayNetClient over loopback against a FakeNode living in the same process. A
 * test sees the outcome in three places: the alerts the node collected, the lines LogCapture
 * recorded, and main_block_, which is set when the client wants the relay to stop. The fixture
 * gives each test its own root directory with copied certificates, and StartClient builds the
 * state first and the client on top of it. The last test needs no node or client: it exercises
 * SaltBuffer alone.
 */
#include "vt_relay_daemon/vt_relay_net_client/relay_net_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "vt_common/encrypted_item.hpp"
#include "vt_relay_daemon/vt_relay_daemon_state/relay_testing.hpp"
#include "vt_relay_daemon/vt_relay_net_client/fake_node_for_test.hpp"
#include "vt_relay_daemon/vt_relay_net_client/salt_buffer.hpp"

namespace vt_relay_net_client {
namespace {

using namespace std::chrono_literals;
using testing::FakeNode;
using vt_relay_daemon_state::TVTRelayMainBlockChan;
using vt_relay_daemon_state::TVTRelayOpts;
using vt_relay_daemon_state::TVTRelayState;
using vt_relay_daemon_state::testing::kTestKey;
using vt_relay_daemon_state::testing::LogCapture;
using vt_relay_daemon_state::testing::RelayRootForTest;

constexpr char kConnectedLine[] =
    "vt_relay_net_client:TVTRelayNetClient:ConnectionHandlerStart - connection established.";

// A loopback port that nothing listens on (just released).
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port asks the kernel to pick an unused port, so the number is only known after
  // bind.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Overwrites addr with the bound address; the port comes back in network byte order, hence the
  // ntohs on return.
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class RelayNetClientTest : public ::testing::Test {
 protected:
  // Certificates are generated once for the suite. SetUp copies them into the root of the single
  // test, so a test can add or remove files there without affecting the others.
  static void SetUpTestSuite() {
    certs_ = new RelayRootForTest;
    testing::WriteNodeCerts(certs_->paths());
  }
  static void TearDownTestSuite() { delete certs_; }

  void SetUp() override {
    for (const auto& file : std::filesystem::directory_iterator(certs_->paths().SslDir())) {
      std::filesystem::copy_file(file.path(),
                                 root_.paths().SslDir() + file.path().filename().string(),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    root_.WriteKey();
  }
  // The pointers are null in a test that ended before StartClient. The client is stopped before
  // the state because it works on that state.
  void TearDown() override {
    if (client_) client_->Stop();
    if (state_) state_->Stop();
  }

  // Takes opts by value because the port is written into it. The key and the stop channel are put
  // in the state before Start, so the client finds both in place from its first step.
  void StartClient(const std::string& port, TVTRelayOpts opts = RelayRootForTest::FastOpts()) {
    opts.DestinationPort = port;
    state_ = std::make_unique<TVTRelayState>(root_.paths(), std::move(opts));
    state_->AESMasterKey = kTestKey;
    state_->ChanMainBlock = main_block_;
    client_ = std::make_unique<TVTRelayNetClient>(*state_, log_.Fn());
    client_->Start();
  }

  static inline RelayRootForTest* certs_ = nullptr;
  RelayRootForTest root_;
  LogCapture log_;
  // Shared with the state by StartClient and kept here too, so a test can wait for the stop
  // signal.
  std::shared_ptr<TVTRelayMainBlockChan> main_block_ = std::make_shared<TVTRelayMainBlockChan>();
  // Declared before client_, so it is destroyed after it: the client refers to this state.
  std::unique_ptr<TVTRelayState> state_;
  std::unique_ptr<TVTRelayNetClient> client_;
};

TEST_F(RelayNetClientTest, AlertsReachTheNodeSealedOneMessageEachInOrder) {
  FakeNode node(root_.paths(), kTestKey);
  StartClient(node.Port());
  ASSERT_TRUE(log_.WaitFor(kConnectedLine));
  // The samples cover JSON, text that is not JSON (with colons, quotes and a three-byte UTF-8
  // character), and one alert far larger than the rest.
  std::vector<std::string> sent = {R"({"rule":{"level":3}})", "a:b \"quoted\" \xe2\x82\xac",
                                   std::string(100000, 'L')};  // spans several TLS records
  for (int i = 0; i < 300; ++i) sent.push_back("{\"n\":" + std::to_string(i) + "}");
  // 3 + 300 = 303 alerts go in as batches of 100 and 203, so the order has to hold across two
  // AddAlerts calls as well as inside one.
  ASSERT_TRUE(state_->AddAlerts(std::vector<std::string>(sent.begin(), sent.begin() + 100)));
  ASSERT_TRUE(state_->AddAlerts(std::vector<std::string>(sent.begin() + 100, sent.end())));
  EXPECT_EQ(node.WaitForAlerts(sent.size()), sent);
  EXPECT_TRUE(node.Problems().empty());
  EXPECT_FALSE(main_block_->IsSet());
}

TEST_F(RelayNetClientTest, AlertsQueuedBeforeTheNodeIsUpArriveOnceItIs) {
  const uint16_t port = FreePort();
  auto opts = RelayRootForTest::FastOpts();
  // 200 attempts at 20ms are about four seconds of dialling, which leaves the node time to appear
  // after attempt 2.
  opts.ConnectAttempts = 200;
  opts.ConnectPause = 20ms;
  StartClient(std::to_string(port), opts);
  ASSERT_TRUE(state_->AddAlerts({"early 1", "early 2"}));
  // Attempts count from 0, so seeing number 2 means that 0 and 1 have already failed with the
  // early alerts in the queue.
  ASSERT_TRUE(log_.WaitFor(
      "vt_relay_net_client:TVTRelayNetClient:ConnectionHandlerStart: - Connection attempt: 2"));
  // Listens on the very port the client has been dialling; the other tests let the node choose
  // one.
  FakeNode node(root_.paths(), kTestKey, port);
  ASSERT_TRUE(log_.WaitFor(kConnectedLine));
  ASSERT_TRUE(state_->AddAlerts({"late"}));
  EXPECT_EQ(node.WaitForAlerts(3), (std::vector<std::string>{"early 1", "early 2", "late"}));
}

TEST_F(RelayNetClientTest, ANodeThatStaysDownStopsTheRelayAfterTheLastAttempt) {
  const std::string port = std::to_string(FreePort());
  StartClient(port);
  ASSERT_TRUE(main_block_->WaitFor(10s).has_value());
  const std::string attempt =
      "vt_relay_net_client:TVTRelayNetClient:ConnectionHandlerStart: - Connection attempt: ";
  // Compares the whole log, so an added or reworded line on this path breaks the test. It also
  // relies on the final error being logged before main_block_ is set, since the wait above returns
  // at that moment.
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{
                "vt_relay_net_client:TVTRelayNetClient:ConnectionHandlerStart: - Starting Client "
                "Connection Handler...",
                attempt + "0", attempt + "1", attempt + "2",
                "vt_relay_net_client:TVTRelayNetClient:ConnectionHandlerStart:error - Failed to "
                "establish connection to master at: 127.0.0.1:" +
                    port}));
}

TEST_F(RelayNetClientTest, ANodeWithAnotherCertificateIsRefused) {
  (void)toolchains::net::testing::MakeCertPair(root_.paths().root, "stranger");
  // The key is the right one and only the certificate differs, so the refusal can come from
  // nothing but the certificate. The connected line must not appear even once.
  FakeNode node(root_.paths(), kTestKey, 0, root_.paths().root + "/stranger");
  StartClient(node.Port());
  ASSERT_TRUE(main_block_->WaitFor(10s).has_value());
  EXPECT_EQ(log_.Count(kConnectedLine), 0u);
}

TEST_F(RelayNetClientTest, AKeyFileGoneAtConnectionTimeStopsTheRelay) {
  // Only the file goes away: StartClient still sets AESMasterKey in the state, so this shows that
  // the client looks for the file itself when it connects.
  std::filesystem::remove(root_.paths().CommsKey());
  FakeNode node(root_.paths(), kTestKey);
  StartClient(node.Port());
  ASSERT_TRUE(main_block_->WaitFor(10s).has_value());
  EXPECT_EQ(log_.Count("vt_relay_net_client.TVTRelayNetClient:ConnectionHandlerStart: - Master "
                       "encryption key not found..."),
            1u);
  // The queue still accepts alerts after the stop signal; they just have no sender.
  ASSERT_TRUE(state_->AddAlerts({"never sent"}));
  // That nothing arrives cannot be waited for, so a fixed pause gives a wrongly sent alert time to
  // show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(node.Alerts().empty());
}

TEST_F(RelayNetClientTest, TheNodeClosingTheConnectionStopsTheRelay) {
  FakeNode node(root_.paths(), kTestKey);
  StartClient(node.Port());
  ASSERT_TRUE(node.WaitConnected());
  // The receiver must be running before the node closes, because its own log line about the closed
  // connection is checked below.
  ASSERT_TRUE(log_.WaitFor("vt_relay_net_client_typedef:OutClientReceiver: Initializing..."));
  EXPECT_FALSE(main_block_->IsSet());
  node.CloseConnection();
  ASSERT_TRUE(main_block_->WaitFor(10s).has_value());
  EXPECT_EQ(log_.Count("vt_relay_net_client_typedef:OutClientReceiver:info - detected closed "
                       "connection..."),
            1u);
}

// The node stops reading (as when it is stopped with SIGSTOP) until a write
// times out, while alerts keep coming: the relay dials again, and every
// alert reaches the node once, in order.
TEST_F(RelayNetClientTest, AfterAWriteTimesOutTheRelayDialsAgainAndEveryAlertArrivesOnceInOrder) {
  FakeNode node(root_.paths(), kTestKey);
  auto opts = RelayRootForTest::FastOpts();
  // Short, so that the blocked write gives up soon after the node stops reading.
  opts.WriteTimeout = 300ms;
  opts.ConnectAttempts = 50;
  StartClient(node.Port(), opts);
  ASSERT_TRUE(node.WaitConnected());
  node.PauseReading();
  std::vector<std::string> sent;
  for (int i = 0; i < 1200; ++i) {
    // Each alert is a little over 16000 bytes, so the first 800 make about 12.8 MB. That has to
    // exceed what the socket buffers absorb while the node is paused, or no write would block and
    // time out.
    sent.push_back("{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(16000, 'p') + "\"}");
  }
  ASSERT_TRUE(state_->AddAlerts(std::vector<std::string>(sent.begin(), sent.begin() + 800)));
  ASSERT_TRUE(
      log_.WaitFor("TVTRelayNetClient:ProcessAlertQueue:error - Failed to transmit data.", 20s));
  // The other 400 are added only after the time-out, so they must line up behind the alerts still
  // unsent from the first batch.
  ASSERT_TRUE(state_->AddAlerts(std::vector<std::string>(sent.begin() + 800, sent.end())));
  node.ResumeReading();
  const auto got = node.WaitForAlerts(sent.size());
  // The size is asserted first because the loop below indexes got by the positions of sent.
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i], sent[i]) << "alert " << i;
  // At least the one dial after the time-out; a slow run (sanitizers, a busy
  // machine) may time out again while the node catches up, and each such
  // time-out must end in a dial that is logged like the first.
  EXPECT_GE(node.Connections(), 2);
  EXPECT_EQ(log_.Count(kConnectedLine), static_cast<size_t>(node.Connections()));
  EXPECT_TRUE(node.Problems().empty());
  EXPECT_FALSE(main_block_->IsSet());
}

TEST_F(RelayNetClientTest, SealingAndWritingFailuresAreLoggedPerAlert) {
  FakeNode node(root_.paths(), kTestKey);
  StartClient(node.Port());
  ASSERT_TRUE(log_.WaitFor("vt_relay_net_client_typedef:OutClientReceiver: Initializing..."));
  // Fetched before Stop, so that there is still a connection object to pass to ProcessAlertQueue
  // afterwards.
  auto conn = client_->CurrentConn();
  ASSERT_TRUE(conn);
  client_->Stop();  // the connection is closed; drive ProcessAlertQueue directly
  state_->AESMasterKey = "short";
  // The return value counts the alerts that need no further handling. A five-byte key makes
  // sealing fail for both, and a failed seal counts as handled, so the result is 2 with one log
  // line each.
  EXPECT_EQ(client_->ProcessAlertQueue({"a", "b"}, *conn), 2u) << "dropped: done with";
  EXPECT_EQ(log_.Count("TVTRelayNetClient:ProcessAlertQueue:error - Failed to encrypt data to AES"),
            2u);
  state_->AESMasterKey = kTestKey;
  // With the proper key sealing works and the write to the closed connection fails instead. That
  // alert is not counted, so 0 tells the caller to keep it.
  EXPECT_EQ(client_->ProcessAlertQueue({"c"}, *conn), 0u) << "not sent: kept";
  EXPECT_EQ(log_.Count("TVTRelayNetClient:ProcessAlertQueue:error - Failed to transmit data."), 1u);
  EXPECT_TRUE(node.Alerts().empty());
}

}  // namespace
}  // namespace vt_relay_net_client

// Salts drawn in bulk: every one differs from all others across refills,
// and an item sealed with one opens with the key.
TEST(SaltBufferTest, SaltsAreDistinctAcrossRefillsAndSealOpenableItems) {
  vt_relay_net_client::SaltBuffer salts;
  std::set<toolchains::crypt::Salt> seen;
  // 3 * 256 + 7 = 775 draws. The buffer starts out used up, so it is filled at draws 1, 257, 513
  // and 769, and the last 7 salts come from the fourth fill.
  const size_t draws = 3 * vt_relay_net_client::SaltBuffer::kSaltsPerDraw + 7;
  for (size_t i = 0; i < draws; ++i) {
    auto salt = salts.Next();
    ASSERT_TRUE(salt.has_value());
    EXPECT_TRUE(seen.insert(*salt).second) << "salt " << i << " repeated";
  }
  const std::string key(32, 'k');
  auto salt = salts.Next();
  ASSERT_TRUE(salt.has_value());
  auto item = vt_common::MakeEncryptedItemWithSalt(key, *salt, "an alert");
  ASSERT_TRUE(item.has_value());
  // Only the key is passed, so the item has to carry the salt it was sealed with.
  auto opened = vt_common::ReadEncryptedItem(key, *item);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, "an alert");
}
