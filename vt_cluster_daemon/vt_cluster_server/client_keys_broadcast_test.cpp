// The master's key broadcaster: every worker receives the queued changes in
// queue order, a change reported by a worker does not go back to it, and a
// worker that stops reading holds up nobody else and is dropped.
#include <gtest/gtest.h>

#include <thread>

#include "toolchains/base/base64.hpp"
#include "toolchains/net_tools/mem_conn.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_cluster_daemon/vt_cluster_server/server_testing.hpp"
#include "vt_cluster_daemon/vt_cluster_state/stalled_conn_for_test.hpp"
#include "vt_common/encrypted_item.hpp"

namespace vt_cluster_server {
namespace {

using namespace std::chrono_literals;
namespace net = toolchains::net;
using vt_common_typedef::TVTClientKeysDataWrap;

// Received opens items with this same value, so it must match the master key the broadcaster seals
// them with.
const std::string kKey(32, 'k');

// Runs the real broadcaster thread against a server without listeners. Tests register the master's
// ends of in-memory links as workers, push changes on the queue and read what arrives at the far
// ends.
class ClientKeysBroadcastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = testing::MakeState("/nonexistent", "master", log_.Fn(), kKey);
    // Must stay above the 300ms bound in the stalled worker test, so that a broadcaster that waits
    // out this deadline before serving the others is noticed there.
    state_->Timings.KeyBroadcastDeadline = 400ms;
    server_ = TVTClusterServer::WithoutListenersForTest(log_.Fn(), *state_);
  }
  // Assigning an empty jthread requests stop and joins the old thread, so the broadcaster is gone
  // before the server and state it uses are destroyed.
  void TearDown() override { broadcaster_ = {}; }

  // The master's end of a new link from `addr`; returns the worker's end.
  std::pair<std::shared_ptr<net::Conn>, std::shared_ptr<net::MemConn>> Worker(
      const std::string& addr) {
    auto pair = net::MakeMemConnPair(addr, "198.18.0.60:31000");
    Register(pair.b);
    return {pair.b, pair.a};
  }
  void Register(const std::shared_ptr<net::Conn>& conn) {
    toolchains::MutexLock lock(&state_->WorkerClientMux);
    // Keyed by address without port, so a second connection from the same address replaces the
    // first.
    state_->WorkerClients[conn->RemoteIP()] = conn;
  }
  void Queue(std::string data, std::string opt, std::shared_ptr<net::Conn> sender = nullptr) {
    // A change without a sender counts as the master's own and goes to every worker; one with a
    // sender skips that connection.
    const bool self = sender == nullptr;
    state_->ClientKeyBroadcastQueueChan.push(
        TVTClientKeysDataWrap{std::move(data), std::move(opt), self, std::move(sender)});
  }
  // "flag entry" of each frame that reaches `end` until `count` or `wait`.
  static std::vector<std::string> Received(net::Conn& end, size_t count,
                                           std::chrono::milliseconds wait) {
    std::vector<std::string> got;
    std::string buf(1 << 16, '\0');
    // One deadline covers all the reads, so a missing frame costs at most `wait` and shows up as a
    // short result.
    const auto deadline = net::Deadline::After(wait);
    while (got.size() < count) {
      // Each read is taken as one whole frame.
      auto n = end.Read(buf, deadline);
      if (!n) break;
      const std::string frame = buf.substr(0, *n);
      auto json = toolchains::base64::Decode(frame.substr(frame.find(':') + 1),
                                             toolchains::base64::Alphabet::kStandard);
      auto message = vt_common_typedef::UnmarshalInteraction(*json);
      // The first item is enough, since the broadcaster puts one change in each frame.
      auto text = vt_common::ReadEncryptedItem(kKey, (*message->interaction.Data)[0]);
      got.push_back(message->interaction.Flag + " " + *text);
    }
    return got;
  }

  testing::LogCapture log_;
  std::unique_ptr<vt_cluster_state::TVTClusterState> state_;
  std::unique_ptr<TVTClusterServer> server_;
  std::jthread broadcaster_;
};

TEST_F(ClientKeysBroadcastTest, EveryWorkerGetsTheChangesInOrderButNotItsOwn) {
  auto [w1_master_end, w1] = Worker("198.18.0.61:40000");
  auto [w2_master_end, w2] = Worker("198.18.0.62:40000");
  Queue("007 a 10.0.0.7 k7", "agent_add");
  Queue("007 a 10.0.0.7 k7", "agent_remove");
  // The sender has to be the registered master's end, because that is the connection the
  // broadcaster leaves out.
  Queue("008 b 10.0.0.8 k8", "agent_add", w1_master_end);
  Queue("008 b 10.0.0.8 k8", "agent_remove", w2_master_end);
  Queue("009 c 10.0.0.9 k9", "agent_add");
  // Started after all five changes are queued, so they split by sender into four rounds: the first
  // two together, then one each.
  broadcaster_ =
      std::jthread([this](std::stop_token st) { server_->BroadcastClientKeysThread(st); });
  EXPECT_EQ(
      Received(*w1, 4, 2s),
      (std::vector<std::string>{"agent_add 007 a 10.0.0.7 k7", "agent_remove 007 a 10.0.0.7 k7",
                                "agent_remove 008 b 10.0.0.8 k8", "agent_add 009 c 10.0.0.9 k9"}));
  EXPECT_EQ(
      Received(*w2, 4, 2s),
      (std::vector<std::string>{"agent_add 007 a 10.0.0.7 k7", "agent_remove 007 a 10.0.0.7 k7",
                                "agent_add 008 b 10.0.0.8 k8", "agent_add 009 c 10.0.0.9 k9"}));
  // Nothing may follow the four expected frames.
  EXPECT_TRUE(Received(*w1, 1, 100ms).empty());
}

TEST_F(ClientKeysBroadcastTest, AWorkerThatStopsReadingHoldsUpNobodyElse) {
  auto [w1_master_end, w1] = Worker("198.18.0.61:40000");
  auto stalled =
      std::make_shared<vt_cluster_state::testing::StalledConnForTest>("198.18.0.62:40000");
  Register(stalled);
  broadcaster_ =
      std::jthread([this](std::stop_token st) { server_->BroadcastClientKeysThread(st); });
  const auto start = std::chrono::steady_clock::now();
  Queue("007 a 10.0.0.7 k7", "agent_add");
  EXPECT_EQ(Received(*w1, 1, 2s), (std::vector<std::string>{"agent_add 007 a 10.0.0.7 k7"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms) << "waited for the stalled worker";
  // The stalled worker is dropped at the round's deadline; later changes
  // still reach the others.
  Queue("007 a 10.0.0.7 k7", "agent_remove");
  // This change was queued after the first round had begun, so its arrival proves that round is
  // over and the checks below need no wait.
  EXPECT_EQ(Received(*w1, 1, 2s), (std::vector<std::string>{"agent_remove 007 a 10.0.0.7 k7"}));
  EXPECT_TRUE(stalled->Closed());
  // One write only: the second round no longer included the dropped worker.
  EXPECT_EQ(stalled->Writes(), 1);
  // The broadcaster thread is still running here, so the registry is read under its lock.
  toolchains::MutexLock lock(&state_->WorkerClientMux);
  EXPECT_FALSE(state_->WorkerClients.contains("198.18.0.62"));
  EXPECT_EQ(
      log_.Count("TVTClusterServer:BroadcastClientKeysUpdate:error - Failed to transmit data."), 1);
}

}  // namespace
}  // namespace vt_cluster_server
