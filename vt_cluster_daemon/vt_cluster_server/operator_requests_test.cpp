// The master's handling of operator requests and worker scan reports over
// in-memory connections: what reaches which workers, and what is logged;
// a worker that never reads delays neither the others nor the registry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "toolchains/base/base64.hpp"
#include "toolchains/file_tools/temp_dir_for_test.hpp"
#include "toolchains/net_tools/mem_conn.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_cluster_daemon/vt_cluster_server/server_testing.hpp"
#include "vt_cluster_daemon/vt_cluster_state/stalled_conn_for_test.hpp"
#include "vt_common/encrypted_item.hpp"

namespace vt_cluster_server {
namespace {

using namespace std::chrono_literals;
namespace net = toolchains::net;
using Lines = std::vector<std::string>;

// The state and the tests' own sealing and opening share this 32-byte key.
const std::string kKey(32, 'k');

// Requests enter through the dispatcher, and results are read at the workers' ends of in-memory
// connections. No writer thread runs, so a frame that reaches a worker was written directly and
// one left in WriteChan would stay there.
class OperatorRequestsTest : public ::testing::Test {
 protected:
  // Must be called first in each test, since the other helpers use state_ and server_. The node
  // type decides which requests the dispatcher accepts.
  void Start(const std::string& node_type) {
    state_ = testing::MakeState(dir_.path(), node_type, log_.Fn(), kKey);
    server_ = TVTClusterServer::WithoutListenersForTest(log_.Fn(), *state_);
  }
  // A registered peer of the cluster port at `addr`; returns the worker's
  // own end, where what the master sends arrives.
  std::shared_ptr<net::MemConn> Register(const std::string& addr) {
    auto pair = net::MakeMemConnPair(addr, "127.0.0.1:31000");
    // Keeping the pair holds on to both ends, and lets a test reach the master's end of the latest
    // worker through pairs_.back().b.
    pairs_.push_back(pair);
    RegisterConn(pair.b);
    return pair.a;
  }
  // Takes any connection type, which the stalled worker test needs. An entry with the same IP is
  // replaced.
  void RegisterConn(const ConnPtr& conn) {
    toolchains::MutexLock lock(&state_->WorkerClientMux);
    state_->WorkerClients[conn->RemoteIP()] = conn;
  }
  // The next frame that arrived at a worker's end, or "" after `wait`.
  static std::string Received(net::Conn& worker_end, std::chrono::milliseconds wait = 2s) {
    // The buffer holds 65536 bytes, far more than the frames used here. Checks that nothing
    // arrived pass a shorter wait, because they always spend all of it.
    std::string buf(1 << 16, '\0');
    auto n = worker_end.Read(buf, net::Deadline::After(wait));
    return n ? buf.substr(0, *n) : "";
  }
  // Dispatches one message carrying `plaintext` sealed with the key.
  void Send(const std::string& flag, const std::string& plaintext,
            const std::string& from = "127.0.0.1:50000") {
    // Each call uses a new, unregistered connection, so `from` only decides which peer address the
    // handler sees. Tests that depend on the connection itself use SendOn.
    SendOn(net::MakeMemConnPair(from, "127.0.0.1:31100").b, flag, plaintext);
  }
  void SendOn(const ConnPtr& conn, const std::string& flag, const std::string& plaintext) {
    const std::string frame = testing::Frame(
        flag, std::vector<std::string>{*vt_common::MakeEncryptedItem(kKey, plaintext)});
    // The dispatcher expects the base64 body alone, so the length and its colon are cut off, as
    // the receiving side would have done.
    server_->BranchRequestHandle(conn, std::string_view(frame).substr(frame.find(':') + 1));
  }
  // The plaintext of the one item of a queued frame, and its flag.
  static std::pair<std::string, std::string> Open(const std::string& frame) {
    auto json = toolchains::base64::Decode(std::string_view(frame).substr(frame.find(':') + 1));
    auto message = vt_common_typedef::UnmarshalInteraction(json.value_or(""));
    // Anything unreadable, including the "" of a read that timed out, gives a pair of empty
    // strings, so comparing with the expected pair fails instead of crashing.
    if (!message || !message->ItemIsText(0)) return {};
    return {message->interaction.Flag,
            vt_common::ReadEncryptedItem(kKey, (*message->interaction.Data)[0]).value_or("")};
  }

  toolchains::testing::TempDirForTest dir_;
  testing::LogCapture log_;
  std::unique_ptr<vt_cluster_state::TVTClusterState> state_;
  std::unique_ptr<TVTClusterServer> server_;
  std::vector<net::MemConnPair> pairs_;
};

TEST_F(OperatorRequestsTest, AScanRequestGoesToEveryWorkerButTheLoopbackPeer) {
  Start("master");
  const auto w1 = Register("198.18.0.2:40000");
  const auto w2 = Register("198.18.0.3:40000");
  const auto relay = Register("127.0.0.1:40000");
  // What is sent is the option, the target name and the paths joined by colons. "malscan_all" has
  // no target, so its name is "none" and "/tmp|/home" becomes "all:none:/tmp|/home". The last case
  // shows that an additional colon in the request comes through intact.
  const struct {
    std::string flag, payload, sent;
  } cases[] = {
      {"malscan_all", "/tmp|/home", "all:none:/tmp|/home"},
      {"malscan_group", "web:/tmp|/var/www", "group:web:/tmp|/var/www"},
      {"malscan_agent", "a:b:/tmp", "agent:a:b:/tmp"},
  };
  using Opened = std::pair<std::string, std::string>;
  // Both workers are read on every turn, so each read belongs to the current request and not to an
  // earlier one.
  for (const auto& c : cases) {
    Send(c.flag, c.payload);
    EXPECT_EQ(Open(Received(*w1)), (Opened{"malware_scan", c.sent})) << c.flag;
    EXPECT_EQ(Open(Received(*w2)), (Opened{"malware_scan", c.sent})) << c.flag;
  }
  // One read after the loop covers all three requests, since a frame from any of them would still
  // be waiting.
  EXPECT_EQ(Received(*relay, 200ms), "") << "nothing for 127.0.0.1";
  EXPECT_EQ(state_->WriteChan.size(), 0u);
  EXPECT_TRUE(log_.Lines().empty());
}

// The payloads fail in three ways: nothing at all, no colon between name and paths, and a name
// with empty paths. Each gives two lines, first the parser's reason and then the handler's.
TEST_F(OperatorRequestsTest, UnreadableScanRequestsAreLoggedAndSendNothing) {
  Start("master");
  const auto worker = Register("198.18.0.2:40000");
  Send("malscan_all", "");
  Send("malscan_group", "web");
  Send("malscan_agent", "001:");
  EXPECT_EQ(
      log_.Lines(),
      (Lines{"VT_COMMON:MalwareScanAllParamsGet:error - return value empty.",
             "TVTClusterServer:BranchRequestHandle:error - Failed to parse malscan_all paths.",
             "VT_COMMON:MalwareScanAgentAndGroupParamsGet:error - received data did not "
             "match expected format.",
             "TVTClusterServer:BranchRequestHandle:error - Failed to parse malscan_group "
             "paths.",
             "VT_COMMON:MalwareScanAgentAndGroupParamsGet:error - received data holds an "
             "empty value.",
             "TVTClusterServer:BranchRequestHandle:error - Failed to parse malscan_agent "
             "paths."}));
  EXPECT_EQ(Received(*worker, 200ms), "");
}

TEST_F(OperatorRequestsTest, TheMasterLogsEachKindOfReport) {
  Start("master");
  const std::string node =
      "TVTClusterServer:BranchRequestHandle:info - Cluster node:198.18.0.2:40000";
  const struct {
    std::string payload;
    Lines want;
  } cases[] = {
      {R"({"ResponseType":"success","Data":"001\n004"})",
       {node + " , reported a succesful scan for agent ids:", "001", "004"}},
      {R"({"ResponseType":"errors","Data":"first\nsecond"})",
       {node + " , reported the following errors during malwarescan:", "first", "second"}},
      {R"({"ResponseType":"bypass","Data":""})",
       {node + " , reported scan bypass, no listed agents connected."}},
      {R"({"ResponseType":"partial","Data":"x"})",
       {"TVTClusterServer:BranchRequestHandle:error - Cluster node sent unknown response: "
        "partial"}},
      {"not json",
       {"VT_COMMON:MalwareResponseParamsGet:error - Failed to unmarshal malware response "
        "decrypted bytes...",
        "TVTClusterServer:BranchRequestHandle:error - Failed to parse malscan_response from "
        "worker node..."}},
  };
  for (const auto& c : cases) {
    log_.Clear();
    // The sender's address matters here, because the log line names the node by it.
    Send("malscan_response", c.payload, "198.18.0.2:40000");
    EXPECT_EQ(log_.Lines(), c.want) << c.payload;
  }
  EXPECT_EQ(state_->WriteChan.size(), 0u) << "nothing is answered";
}

TEST_F(OperatorRequestsTest, ADebugLevelIsStoredAndSentToEveryWorker) {
  Start("master");
  const auto worker = Register("198.18.0.2:40000");
  // The loopback peer is left out of scans but must get the debug level, as that broadcast
  // addresses the whole registry.
  const auto relay = Register("127.0.0.1:40000");
  Send("debug", "10");
  EXPECT_EQ(state_->DebugLevel(), "10");
  EXPECT_EQ(log_.Lines(),
            Lines{"TVTClusterServer:BranchRequestHandle:info - Changed debugging level to: 10"});
  using Opened = std::pair<std::string, std::string>;
  EXPECT_EQ(Open(Received(*worker)), (Opened{"debug", "10"}));
  EXPECT_EQ(Open(Received(*relay)), (Opened{"debug", "10"}));

  log_.Clear();
  Send("debug", "");
  // The empty level is refused before anything is stored, so the earlier "10" stays and no worker
  // hears of it.
  EXPECT_EQ(state_->DebugLevel(), "10");
  EXPECT_EQ(
      log_.Lines(),
      (Lines{"VT_COMMON:DebugModeParamsGet:error - return value empty.",
             "TVTClusterServer:BranchRequestHandle:error - Failed to parse debugging mode."}));
  EXPECT_EQ(Received(*worker, 200ms), "");
}

// Both broadcasts with WriteChan full (its writer stuck on a worker) and one
// of three workers never reading: the other two get the frame at once, the
// registry lock is free while the stalled write waits, and the request
// returns within one round's deadline, dropping the stalled worker.
TEST_F(OperatorRequestsTest, AStalledWorkerHoldsNeitherTheRegistryNorTheOtherWorkers) {
  Start("master");
  // Shortened so that the stall ends soon, yet long enough for the checks made while the write is
  // still pending.
  state_->Timings.BroadcastRound = 800ms;
  // With the queue full and nothing draining it, a broadcast that went through WriteChan could not
  // reach the two healthy workers.
  while (state_->WriteChan.try_push({nullptr, "filler"})) {
  }
  const struct {
    std::string flag, payload, flag_sent, sent, logged;
  } cases[] = {
      {"debug", "4", "debug", "4",
       "TVTClusterServer:BroadcastDebugModeUpdate:error - Timeout sending to WriteChan"},
      {"malscan_all", "/tmp", "malware_scan", "all:none:/tmp",
       "TVTClusterState:MalwareScanBroadcast:error - Failed to transmit data to worker node: "
       "198.18.0.9:40000"},
  };
  // All three workers are registered again on each turn, because the turn before dropped the
  // stalled one. The healthy two replace their entries under the same IPs.
  for (const auto& c : cases) {
    log_.Clear();
    const auto w1 = Register("198.18.0.2:40000");
    const auto w2 = Register("198.18.0.3:40000");
    auto stalled =
        std::make_shared<vt_cluster_state::testing::StalledConnForTest>("198.18.0.9:40000");
    RegisterConn(stalled);

    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> returned{false};
    // The request blocks until the round is over, so it runs on its own thread while this one
    // looks at the state in the middle of it.
    std::jthread request([&] {
      Send(c.flag, c.payload);
      returned = true;
    });
    using Opened = std::pair<std::string, std::string>;
    EXPECT_EQ(Open(Received(*w1)), (Opened{c.flag_sent, c.sent})) << c.flag;
    EXPECT_EQ(Open(Received(*w2)), (Opened{c.flag_sent, c.sent})) << c.flag;
    // Waits up to 100 times 5 ms for the stalled write to begin. Without that, the lock check
    // below could pass before any sending had started.
    for (int i = 0; i < 100 && !stalled->Writing(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(stalled->Writing()) << c.flag;
    std::atomic<bool> locked{false};
    // The lock is tried on another thread so that, if it were held, this one could give up after
    // 60 times 5 ms and report it.
    std::jthread other([&] {
      toolchains::MutexLock lock(&state_->WorkerClientMux);
      locked = true;
    });
    for (int i = 0; i < 60 && !locked; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(locked) << c.flag << ": WorkerClientMux is held while sending";
    // The write must still be pending here; otherwise the lock might have been gained only after
    // the round had ended.
    EXPECT_TRUE(stalled->Writing()) << c.flag;
    // Assigning an empty jthread joins the old one, so both threads are finished before `returned`
    // and the clock are read.
    other = {};
    request = {};
    EXPECT_TRUE(returned);
    // The time runs from before the request started, and the 1500 ms leave 700 ms of slack over
    // the 800 ms round.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << c.flag;
    // Exactly one write shows that the stalled worker is not tried again within the round.
    EXPECT_EQ(stalled->Writes(), 1) << c.flag;
    EXPECT_TRUE(stalled->Closed()) << c.flag;
    {
      toolchains::MutexLock lock(&state_->WorkerClientMux);
      EXPECT_EQ(state_->WorkerClients.count("198.18.0.9"), 0u) << c.flag;
      EXPECT_EQ(state_->WorkerClients.size(), 2u) << c.flag;
    }
    EXPECT_EQ(log_.Count(c.logged), 1) << c.flag;
  }
}

// On a worker the dispatcher drops these flags before any handler runs: the level keeps its
// initial "0", nothing is logged and the registered peer receives nothing.
TEST_F(OperatorRequestsTest, AWorkerIgnoresScanAndDebugRequestsSilently) {
  Start("worker");
  Register("198.18.0.2:40000");
  Send("malscan_all", "/tmp");
  Send("malscan_group", "web:/tmp");
  Send("malscan_agent", "001:/tmp");
  Send("malscan_response", R"({"ResponseType":"bypass","Data":""})");
  Send("debug", "3");
  EXPECT_EQ(state_->DebugLevel(), "0");
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_EQ(Received(*pairs_.back().a, 200ms), "");
  EXPECT_EQ(state_->WriteChan.size(), 0u);
}

// The status request is answered on the operator connection only, and
// only when its item opens to the expected word; the master's reply lists
// the book's workers.
TEST_F(OperatorRequestsTest, AStatusRequestIsAnsweredOnTheOperatorConnectionOnly) {
  Start("master");
  auto op = net::MakeMemConnPair("127.0.0.1:50000", "127.0.0.1:31100");
  {
    toolchains::MutexLock lock(&state_->CLIClientMux);
    // Being stored as CLIClient is what makes op.b the operator connection; its loopback address
    // alone is not what the test relies on.
    state_->CLIClient = op.b;
  }
  int link = 0;
  // Puts one worker in the status book without registering a connection, so the reply below must
  // take its list from the book and not from WorkerClients.
  state_->WorkerStatus.Connected("198.18.0.2", &link, state_->Now());
  const auto dispatch = [&](const ConnPtr& conn, const std::string& plaintext) {
    SendOn(conn, "cluster_status", plaintext);
  };

  dispatch(op.b, "status");
  const auto [flag, json] = Open(Received(*op.a));
  EXPECT_EQ(flag, "cluster_status_response");
  auto status = vt_common_typedef::UnmarshalClusterStatus(json);
  ASSERT_TRUE(status.has_value()) << json;
  EXPECT_EQ(status->Role, "master");
  ASSERT_EQ(status->Workers.size(), 1u);
  EXPECT_EQ(status->Workers[0].Address, "198.18.0.2");

  log_.Clear();
  const auto worker = Register("198.18.0.3:40000");
  // The two requests fail for different reasons: the first has the right word on the wrong
  // connection, the second the right connection but the wrong word. Neither sender gets an answer.
  dispatch(pairs_.back().b, "status");  // from a peer of the cluster port
  dispatch(op.b, "what is up");
  EXPECT_EQ(log_.Lines(),
            (Lines{"TVTClusterServer:RouteClusterStatus:error - Status request from "
                   "198.18.0.3:40000 outside the operator port, dropped",
                   "VT_COMMON:ClusterStatusRequestGet:error - received data did not match "
                   "expected format.",
                   "TVTClusterServer:RouteClusterStatus:error - Unreadable status request, "
                   "dropped"}));
  EXPECT_EQ(Received(*worker, 200ms), "");
  EXPECT_EQ(Received(*op.a, 200ms), "");
}

// A registered worker's key file report is kept for the status view; one
// that does not read as "<entries>:<32 hex digits>" is logged and changes
// nothing.
TEST_F(OperatorRequestsTest, AWorkersKeyFileReportIsKeptOnlyWhenWellFormed) {
  Start("master");
  const ConnPtr link = net::MakeMemConnPair("198.18.0.2:40000", "127.0.0.1:31000").b;
  // The book remembers which connection the worker came in on, and a report counts only when it
  // arrives on that one.
  state_->WorkerStatus.Connected("198.18.0.2", link.get(), state_->Now());
  const std::string hex(32, 'a');
  // Well formed and from the same IP, but on another connection. It is dropped without a log line,
  // as the empty log below confirms.
  Send("client_keys_digest", "3:" + hex, "198.18.0.2:40001");  // not the worker's link
  SendOn(link, "client_keys_digest", "2:" + hex);
  // Takes a new snapshot on every call, so each check sees the current state of the book.
  const auto keys = [&] { return state_->WorkerStatus.Snapshot().at(0).Keys; };
  EXPECT_EQ(keys(), (vt_cluster_state::TVTKeysDigest{2, hex}));
  EXPECT_TRUE(log_.Lines().empty());

  // Each text breaks the format in one way: empty, no colon, no digest, a count that is no number,
  // 31 digits instead of 32, upper-case digits, a ten-digit count and a negative count.
  for (const std::string bad :
       {std::string(""), std::string("2"), std::string("2:"), "x:" + hex, "2:" + hex.substr(1),
        "2:" + std::string(32, 'A'), "1234567890:" + hex, "-1:" + hex}) {
    log_.Clear();
    SendOn(link, "client_keys_digest", bad);
    EXPECT_EQ(log_.Count("TVTClusterServer:RouteClientKeysDigest:error - Unreadable key file "
                         "report from 198.18.0.2:40000"),
              1)
        << bad;
    // The digest from the last good report must survive each refusal.
    EXPECT_EQ(keys(), (vt_cluster_state::TVTKeysDigest{2, hex})) << bad;
  }
}

}  // namespace
}  // namespace vt_cluster_server
