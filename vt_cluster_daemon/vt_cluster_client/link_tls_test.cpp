// A master's listener and a worker's link in one process over real TLS on
// loopback (port 0, temporary directories): the worker obtains the master
// key, and survives a master restart without asking for it again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "toolchains/crypt/random.hpp"
#include "toolchains/file_tools/file_read.hpp"
#include "toolchains/file_tools/temp_dir_for_test.hpp"
#include "toolchains/net_tools/tls_listener.hpp"
#include "toolchains/net_tools/tls_testing.hpp"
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

// Builds a master and a worker under one temporary directory, each with its own state and log. The
// master listens first, because the worker's configuration needs its port and its certificate
// directory is filled from the master's. The client is initialised but not launched, so each test
// decides when the first dial happens.
class LinkTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = MakeState(dir_.path() + "/master", "master", master_log_.Fn(), master_key_);
    // Port 0 lets the system choose a free port, which is read back from the listener for the
    // worker's configuration below.
    StartMaster("0");
    ASSERT_TRUE(testing::ProvisionWorker(master_->Paths.SslDir(), worker_paths_.SslDir()));
    worker_ = MakeState(worker_paths_.root, "worker", worker_log_.Fn(), "",
                        std::to_string(server_->ListenerPort()));
    std::filesystem::create_directories(worker_->Paths.EtcDir());
    // The short pauses keep re-dials quick. The key file's owner must be one this process may
    // assign, hence the names from TestKeyOwner.
    auto client = TVTClusterClient::Init(worker_log_.Fn(), *worker_, worker_->Config,
                                         TVTClusterClientOpts{.AttemptPause = 50ms,
                                                              .RedialBackoffMin = 50ms,
                                                              .KeyFileUser = owner_.user,
                                                              .KeyFileGroup = owner_.group});
    ASSERT_TRUE(client.has_value());
    client_ = std::move(*client);
  }
  void TearDown() override {
    // The client stops first, so it does not see the master vanish and start to re-dial. Both
    // pointers can be null: a failed SetUp leaves them unset, and one test drops the client.
    if (client_) client_->Stop();
    if (server_) server_->Stop();
  }

  // Also used for the restart: the new server gets the same master state, and with it the same key
  // and certificate directory, so the worker still recognises it.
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
  size_t PendingStopSignals() const {
    // Looks at the queue sizes without taking anything, so it can be polled while the link threads
    // are still taking their stale signals.
    return worker_->ClientKeySendThreadKillChan.size() +
           worker_->ClientGlobalAgentThreadKillChan.size();
  }
  // Takes at most one signal from each queue, so the result lies between 0 and 3, and a second
  // call does not count the same signal again.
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
  // Needs dir_ to be declared above it, since members are initialised in the order of their
  // declaration.
  const vt_constants::TevraPaths worker_paths_{.root = dir_.path() + "/worker"};
  LogCapture master_log_, worker_log_;
  std::unique_ptr<vt_cluster_state::TVTClusterState> master_, worker_;
  std::unique_ptr<TVTClusterServer> server_;
  std::unique_ptr<TVTClusterClient> client_;
};

TEST_F(LinkTlsTest, AWorkerWithoutTheKeyFileObtainsTheMastersKey) {
  client_->LaunchClientCoreThreads();
  ASSERT_TRUE(worker_log_.WaitFor("Successfully received and stored master encryption key."));

  // A failed read becomes an empty text and shows up as a mismatch with the key.
  EXPECT_EQ(toolchains::file_tools::FileReadBytes(worker_->Paths.CommsKey()).value_or(""),
            master_key_);
  struct stat st {};
  ASSERT_EQ(::stat(worker_->Paths.CommsKey().c_str(), &st), 0);
  // The mask removes the file type bits: a regular file with mode 0100600 gives 0600.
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
  // The key line follows the store, not the start of the exchange.
  const auto lines = worker_log_.Lines();
  const auto stored =
      std::find(lines.begin(), lines.end(),
                "vt_cluster_client_typedef.TVTClusterClient:ConnectionHandlerStart: - Successfully "
                "received and stored master encryption key.");
  const auto parsed = std::find(
      lines.begin(), lines.end(),
      "TVTClusterClient.OutClientRequestHandle:info - Succesfully parsed AES master key.");
  // Together with the next check this covers missing lines too: without a stored line the count is
  // wrong, and without a parsed line its iterator is the end, which is not before any other.
  EXPECT_EQ(worker_log_.Count("Successfully received and stored master encryption key."), 1);
  EXPECT_LT(parsed, stored);
  for (const auto& line : lines) EXPECT_EQ(line.find("error"), std::string::npos) << line;
}

TEST_F(LinkTlsTest, AfterAMasterRestartTheWorkerRedialsAndGoesOnWithoutAskingForTheKey) {
  client_->LaunchClientCoreThreads();
  ASSERT_TRUE(worker_log_.WaitFor("Succesfully parsed AES master key."));
  // The port must be read before the server is destroyed; the worker's configuration still names
  // it, so the new master has to listen there.
  const uint16_t port = server_->ListenerPort();

  server_->Stop();
  server_.reset();
  StartMaster(std::to_string(port));

  // The first write after the restart may still reach the old socket; a
  // later one fails, which sends the stop signals and re-dials.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The second start of the connection handler is the sign that the old link was given up. Frames
  // are pushed until then because one write may not be enough to reveal the dead connection.
  while (worker_log_.Count("Starting Client Connection Handler...") < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    worker_->WorkerClientChan.push(Frame("before_restart", std::nullopt));
    std::this_thread::sleep_for(50ms);
  }
  // Both servers write to the same log, so the second connection line is the one from the
  // restarted master.
  ASSERT_TRUE(
      master_log_.WaitFor("TVTClusterServer:TLSListenerStart - ip 127.0.0.1 connected.", 2));
  worker_->WorkerClientChan.push(Frame("after_restart", std::nullopt));
  // The master does not know this flag and names it in its log, which proves that a frame queued
  // after the restart arrived over the new link.
  ASSERT_TRUE(master_log_.WaitFor("Unknown handler flag detected:after_restart"));

  // The drop raised them; the next link's threads take them as stale when
  // they start, which on a loaded machine may be after the frame above.
  for (const auto until = std::chrono::steady_clock::now() + 5s;
       PendingStopSignals() > 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(StopSignalsRaised(), 0);
  // The one request comes from the first link; after the restart the worker goes on with the key
  // it has stored.
  EXPECT_EQ(master_log_.Count("Key sync request detected"), 1);
  EXPECT_EQ(worker_log_.Count("Failed to transmit data."), 0)
      << "the master going away is not logged";
  EXPECT_EQ(worker_log_.Count("TVTClusterClient:ConnectionHandlerStart - connection established."),
            2);
}

// A master that completes the handshake as far as the worker can tell,
// then refuses the worker's certificate (TLS 1.3 tells the worker on its
// first read). It notes when each connection arrived.
class RefusingMaster {
 public:
  // The pair is a path without its extension. A constructor cannot use ASSERT, so failures are
  // recorded with ADD_FAILURE and leave listener_ null, which the destructor and Port check for.
  RefusingMaster(const std::string& server_pair, const std::string& trusted_crt) {
    auto ctx = toolchains::net::TlsServerContext::Create(server_pair + ".crt", server_pair + ".key",
                                                         trusted_crt);
    if (!ctx) {
      ADD_FAILURE() << ctx.error().message();
      return;
    }
    auto listener = toolchains::net::TlsListener::Listen("127.0.0.1", 0, *ctx);
    if (!listener) {
      ADD_FAILURE() << listener.error().message();
      return;
    }
    listener_ = std::move(*listener);
    // Started last, since Serve uses listener_ at once.
    thread_ = std::jthread([this] { Serve(); });
  }
  ~RefusingMaster() {
    // Closing the listener makes Accept fail, which ends Serve. The thread is the last member, so
    // it is joined before the listener, mutex and list are destroyed.
    if (listener_) listener_->Close();
  }
  [[nodiscard]] std::string Port() const {
    return listener_ ? std::to_string(listener_->Port()) : "1";
  }
  [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> Arrivals() {
    std::lock_guard lock(mu_);
    return arrivals_;
  }

 private:
  void Serve() {
    for (;;) {
      auto conn = listener_->Accept();
      if (!conn) return;
      {
        std::lock_guard lock(mu_);
        // Noted before the handshake, so the time the handshake takes does not blur the moment of
        // the dial.
        arrivals_.push_back(std::chrono::steady_clock::now());
      }
      EXPECT_FALSE((*conn)->Handshake(toolchains::net::Deadline::After(5s)));
      (*conn)->Close();
    }
  }

  std::unique_ptr<toolchains::net::TlsListener> listener_;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  std::jthread thread_;
};

TEST_F(LinkTlsTest, AMasterThatRefusesTheCertificateIsRedialledWithBackOffUpToTheAttemptLimit) {
  // The fixture's client would dial the real master; this test uses a worker with its own log and
  // directory instead.
  client_.reset();
  (void)toolchains::net::testing::MakeCertPair(dir_.path(), "stranger");
  // The refusing master shows the real master's certificate, so the worker accepts it. It trusts
  // only the stranger's certificate, so the worker's own is turned down.
  const std::string master_pair = master_->Paths.SslDir() + "vt_cluster_server";
  RefusingMaster refusing(master_pair, dir_.path() + "/stranger.crt");
  LogCapture log;
  auto worker = MakeState(dir_.path() + "/refused", "worker", log.Fn(), "", refusing.Port());
  ASSERT_TRUE(testing::ProvisionWorker(master_->Paths.SslDir(), worker->Paths.SslDir()));
  std::filesystem::create_directories(worker->Paths.EtcDir());  // no key file: exchange each time
  auto client = TVTClusterClient::Init(log.Fn(), *worker, worker->Config,
                                       TVTClusterClientOpts{.ConnectAttempts = 5,
                                                            .AttemptPause = 10ms,
                                                            .RedialBackoffMin = 200ms,
                                                            .RedialBackoffMax = 800ms});
  ASSERT_TRUE(client.has_value());
  (*client)->LaunchClientCoreThreads();
  // Waits for the client to signal that it has given up. The pauses add up to at most 200 + 400 +
  // 800 + 800 = 2200 ms, well within the limit.
  ASSERT_TRUE(worker->ChanMainBlock->WaitFor(15s).has_value());
  (*client)->Stop();

  // Five dials, all counted; the pauses between them double from 200 ms up
  // to 800 ms, each shortened by at most a quarter.
  const auto arrivals = refusing.Arrivals();
  ASSERT_EQ(arrivals.size(), 5u);
  // Three quarters of 200, 400, 800 and 800 ms. There is no upper bound, because a loaded machine
  // may add any delay.
  const std::chrono::milliseconds least[] = {150ms, 300ms, 600ms, 600ms};
  for (size_t i = 0; i + 1 < arrivals.size(); ++i) {
    EXPECT_GE(arrivals[i + 1] - arrivals[i], least[i]) << "pause " << i;
  }
  // The worker logs a connection as established before it learns of the refusal, so all five dials
  // count here, while the failure line appears once, when the attempts are used up.
  EXPECT_EQ(log.Count("TVTClusterClient:ConnectionHandlerStart - connection established."), 5);
  EXPECT_EQ(log.Count("TVTClusterClient:ConnectionHandlerStart:error - Failed to establish "
                      "connection to master at: 127.0.0.1:" +
                      refusing.Port()),
            1);
  EXPECT_EQ(log.Count("Successfully received and stored master encryption key."), 0)
      << "no key was received";
}

}  // namespace
}  // namespace vt_cluster_client
