// The link's writer and connection handler without a master: a failed
// write raises the four stop signals and dials again; dialling a master
// that is down logs every twentieth attempt and then ends the node.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "toolchains/file_tools/temp_dir_for_test.hpp"
#include "toolchains/net_tools/mem_conn.hpp"
#include "toolchains/net_tools/tls_testing.hpp"
#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"
#include "vt_cluster_daemon/vt_cluster_client/link_testing.hpp"
#include "vt_cluster_daemon/vt_cluster_server/server_testing.hpp"

namespace vt_cluster_client {
namespace {

using namespace std::chrono_literals;
namespace net = toolchains::net;

// Gives each test a worker state whose master port has nobody listening, and a client built on it
// by MakeClient. Tests hand the client one end of an in-memory connection, usually break it first,
// and then wait on log_ for the dialling to give up.
class LinkWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Certificates in place, so that dialling fails only for want of a master.
    const std::string ssl = state_->Paths.SslDir();
    std::filesystem::create_directories(ssl);
    (void)net::testing::MakeCertPair(ssl, "vt_cluster_client");
    (void)net::testing::MakeCertPair(ssl, "master_server");
  }
  void MakeClient(int attempts) {
    TVTClusterClientOpts opts{.ConnectAttempts = attempts, .AttemptPause = 1ms};
    auto client = TVTClusterClient::Init(log_.Fn(), *state_, state_->Config, opts);
    ASSERT_TRUE(client.has_value());
    client_ = std::move(*client);
    // Drops what was logged up to here, so that a test can compare the log with the lines it
    // expects.
    log_.Clear();
  }
  // Pending signals of the threads not started here; the link's alert
  // forwarder, key sender and global record sender take their own (see
  // alert_forward_test.cpp).
  int StopSignalsRaised() {
    int n = 0;
    for (auto* q : {&state_->ClientIntegrityHashCheckerKillChan}) {
      // Taking the signal also empties the queue, so the try_push of a later case finds room; an
      // empty queue counts as 0.
      n += q->try_pop().value_or(false) ? 1 : 0;
    }
    return n;
  }

  // Declared ahead of state_, whose initializer reads port_, dir_ and log_: members are
  // initialised in this order. client_ comes last so that it is destroyed before the state it was
  // built on.
  const uint16_t port_ = testing::ClosedPort();
  toolchains::testing::TempDirForTest dir_;
  vt_cluster_server::testing::LogCapture log_;
  std::unique_ptr<vt_cluster_state::TVTClusterState> state_ = vt_cluster_server::testing::MakeState(
      dir_.path(), "worker", log_.Fn(), std::string(32, 'k'), std::to_string(port_));
  std::unique_ptr<TVTClusterClient> client_;
};

TEST_F(LinkWriterTest, WithTheMasterDownEveryTwentiethAttemptIsLoggedAndTheNodeEnds) {
  MakeClient(100);
  client_->LaunchClientCoreThreads();
  ASSERT_TRUE(state_->ChanMainBlock->WaitFor(30s).has_value());
  std::vector<std::string> want = {
      "TVTClusterClient:ConnectionHandlerStart: - Starting Client Connection Handler..."};
  // Attempts run from 0 to 99 and those divisible by 20 are logged; 80 is the last, as attempt 100
  // is not made.
  for (int attempt : {0, 20, 40, 60, 80}) {
    want.push_back("TVTClusterClient:ConnectionHandlerStart: - Connection attempt: " +
                   std::to_string(attempt));
  }
  want.push_back(
      "TVTClusterClient:ConnectionHandlerStart:error - Failed to establish connection to master "
      "at: 127.0.0.1:" +
      std::to_string(port_));
  EXPECT_EQ(log_.Lines(), want);
}

TEST_F(LinkWriterTest, AFailedWriteRaisesTheStopSignalsAndDialsAgain) {
  const struct {
    std::string name;
    // Runs before the link's threads start, so they meet the fault from their first read or write.
    std::function<void(net::MemConnPair&)> break_it;
    std::vector<std::string> want;  // lines before the handler's
    bool stop_queues_already_full;
  } cases[] = {
      {"master gone", [](auto& p) { p.a->Close(); }, {}, false},
      {"unexpected error",
       [](auto& p) {
         // Set on the writer's own end. This error does not count as a stream end, so
         // OutClientWriter logs two lines; a closed peer does, and logs none.
         p.b->InjectWriteError(toolchains::Error("write tcp a->b: write: no route to host"));
       },
       {"vt_cluster_client_typedef:OutClientWriter:error - Failed to transmit data.",
        "write tcp a->b: write: no route to host"},
       false},
      {"stop signals still pending", [](auto& p) { p.a->Close(); }, {}, true},
      // The receiver closes the link on a fault; the writer re-dials.
      {"framing fault from the master",
       [](auto& p) { ASSERT_TRUE(p.a->Write("QUJDRA==", {})); },
       {},
       false},
  };
  for (const auto& c : cases) {
    // A signal the earlier case's forwarder left behind is not this case's.
    for (auto* q : {&state_->ClientAlertQueueThreadKillChan, &state_->ClientKeySendThreadKillChan,
                    &state_->ClientGlobalAgentThreadKillChan}) {
      (void)q->try_pop();
    }
    MakeClient(1);
    auto pair = net::MakeMemConnPair("10.0.0.2:50000", "127.0.0.1:31000");
    c.break_it(pair);
    if (c.stop_queues_already_full) {
      for (auto* q :
           {&state_->ClientIntegrityHashCheckerKillChan, &state_->ClientKeySendThreadKillChan,
            &state_->ClientAlertQueueThreadKillChan, &state_->ClientGlobalAgentThreadKillChan}) {
        // try_push must find each queue empty: StopSignalsRaised drained the first one in the case
        // before, the loop above the other three. Where RaiseStopSignals meets a full queue it
        // drops its own signal and goes on, so the count below is still 1.
        ASSERT_TRUE(q->try_push(true)) << c.name;
      }
    }
    state_->WorkerClientChan.push("4:QUJD");
    client_->OutClientThreadsInit(pair.b);
    // The writer closes the connection and raises the signals before it dials, so once this line
    // is logged the checks below need no further wait.
    ASSERT_TRUE(log_.WaitFor("Failed to establish connection to master")) << c.name;

    auto want = c.want;
    want.push_back(
        "TVTClusterClient:ConnectionHandlerStart: - Starting Client Connection Handler...");
    want.push_back("TVTClusterClient:ConnectionHandlerStart: - Connection attempt: 0");
    std::vector<std::string> got;
    for (const auto& line : log_.Lines()) {
      if (line.find("OutClientReceiver") == std::string::npos &&
          line.find("Failed to establish") == std::string::npos) {
        got.push_back(line);
      }
    }
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(StopSignalsRaised(), 1) << c.name;
    auto w = pair.b->Write("x", {});
    EXPECT_EQ(w ? "" : w.error().message(), net::kClosedText)
        << c.name << ": the connection is closed";
    client_->Stop();
  }
}

TEST_F(LinkWriterTest, TheFramesOfAFailedWriteGoFirstOnTheNextConnection) {
  MakeClient(1);
  auto first = net::MakeMemConnPair("10.0.0.2:50000", "127.0.0.1:31000");
  first.a->Close();
  state_->WorkerClientChan.push("4:QUJD");
  state_->WorkerClientChan.push("4:SUpL");
  client_->OutClientThreadsInit(first.b);
  // The unsent frames are stored before the dialling starts, so after this line the next writer is
  // sure to find them.
  ASSERT_TRUE(log_.WaitFor("Failed to establish connection to master"));

  // Queued before the second link starts, yet it must come third: the new writer loads
  // UnsentFrames before it takes anything from the queue.
  state_->WorkerClientChan.push("4:RUZH");
  auto second = net::MakeMemConnPair("10.0.0.2:50001", "127.0.0.1:31000");
  client_->OutClientThreadsInit(second.b);
  std::string got;
  std::array<char, 64> buf;
  // A read may return part of the data; 18 is three frames of 6 bytes, such as 4:QUJD.
  while (got.size() < 18) {
    auto n = second.a->Read(buf, net::Deadline::After(5s));
    ASSERT_TRUE(n.has_value()) << "received so far: " << got;
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got, "4:QUJD4:SUpL4:RUZH");
  client_->Stop();
}

}  // namespace
}  // namespace vt_cluster_client
