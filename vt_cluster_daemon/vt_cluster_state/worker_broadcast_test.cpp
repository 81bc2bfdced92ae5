// One round of frames to the registered workers: every frame in order to
// each worker that reads, nothing more to a worker after its first failure,
// and the failed ones unregistered and closed.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "toolchains/net_tools/mem_conn.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_cluster_daemon/vt_cluster_state/stalled_conn_for_test.hpp"

namespace vt_cluster_state {
namespace {

using namespace std::chrono_literals;
namespace net = toolchains::net;

// Tests fill the WorkerClients registry directly, so no listener or real socket is involved.
class WorkerBroadcastTest : public ::testing::Test {
 protected:
  // Registers the master's end of a new pair at `addr`; returns the worker's end.
  std::shared_ptr<net::MemConn> Register(const std::string& addr) {
    // The registered end sees `addr` as its remote address, which is what the results and the
    // registry key are taken from.
    auto pair = net::MakeMemConnPair(addr, "198.18.0.1:31000");
    RegisterConn(pair.b);
    return pair.a;
  }
  void RegisterConn(const std::shared_ptr<net::Conn>& conn) {
    toolchains::MutexLock lock(&state_.WorkerClientMux);
    // The key is the IP without the port, so a second connection from the same IP replaces the
    // first.
    state_.WorkerClients[conn->RemoteIP()] = conn;
  }
  // Every frame that reaches `worker_end` within `wait` of each other.
  static std::vector<std::string> Received(net::Conn& worker_end) {
    std::vector<std::string> frames;
    std::string buf(4096, '\0');
    // Ends at the first failed read, either 100 ms of silence or a closed stream. Each read is
    // taken as one frame, so frames must fit the 4096-byte buffer.
    while (auto n = worker_end.Read(buf, net::Deadline::After(100ms))) {
      frames.push_back(buf.substr(0, *n));
    }
    return frames;
  }

  // The log callback discards its text.
  TVTClusterState state_{[](int, std::string_view) {},
                         vt_constants::TevraPaths{.root = "/nonexistent"}};
};

TEST_F(WorkerBroadcastTest, AFailedWorkerGetsNoMoreFramesOfTheRoundAndIsDropped) {
  state_.Timings.BroadcastRound = 500ms;
  const auto w1 = Register("198.18.0.2:40000");
  const auto w2 = Register("198.18.0.3:40000");
  const auto relay = Register("127.0.0.1:40001");
  const auto gone = Register("198.18.0.4:40000");
  // Closing the worker's end makes the master's write fail with a stream end, a different failure
  // from the stalled peer's time-out.
  gone->Close();
  auto stalled = std::make_shared<testing::StalledConnForTest>("198.18.0.9:40000");
  RegisterConn(stalled);

  const std::vector<std::string> frames = {"one", "two", "three"};
  const auto start = std::chrono::steady_clock::now();
  const auto results = state_.SendToWorkers(frames, TVTWorkerSet::kNotLoopback);
  // The deadline covers the round, not each frame: three frames with 500 ms apiece would take 1500
  // ms on the stalled peer and break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);

  std::map<std::string, TVTWorkerSendResult> by_addr;
  for (const auto& r : results) by_addr.emplace(r.Addr, r);
  // Two readers, the closed peer and the stalled one make four.
  ASSERT_EQ(by_addr.size(), 4u) << "every registered worker but the loopback peer";
  for (const char* addr : {"198.18.0.2:40000", "198.18.0.3:40000"}) {
    EXPECT_EQ(by_addr.at(addr).Sent, 3u) << addr;
    EXPECT_FALSE(by_addr.at(addr).Failure.has_value()) << addr;
  }
  const auto& timed_out = by_addr.at("198.18.0.9:40000");
  EXPECT_EQ(timed_out.Sent, 0u);
  ASSERT_TRUE(timed_out.Failure.has_value());
  EXPECT_TRUE(net::IsTimeout(*timed_out.Failure));
  EXPECT_EQ(stalled->Writes(), 1) << "the frames after the time-out were still tried";
  EXPECT_TRUE(stalled->Closed());
  const auto& peer_gone = by_addr.at("198.18.0.4:40000");
  ASSERT_TRUE(peer_gone.Failure.has_value());
  EXPECT_TRUE(net::IsStreamEnd(*peer_gone.Failure));

  // The senders are joined before SendToWorkers returns, so every frame is already waiting to be
  // read.
  EXPECT_EQ(Received(*w1), frames);
  EXPECT_EQ(Received(*w2), frames);
  EXPECT_TRUE(Received(*relay).empty());
  // Taken only now, because SendToWorkers locks the same mutex itself.
  toolchains::MutexLock lock(&state_.WorkerClientMux);
  std::vector<std::string> left;
  for (const auto& [ip, conn] : state_.WorkerClients) left.push_back(ip);
  // The relay was skipped, not failed, so it stays registered; the closed and the stalled peer are
  // gone.
  EXPECT_EQ(left, (std::vector<std::string>{"127.0.0.1", "198.18.0.2", "198.18.0.3"}));
}

TEST_F(WorkerBroadcastTest, AnEntryReplacedMeanwhileIsNotDropped) {
  state_.Timings.BroadcastRound = 200ms;
  auto stalled = std::make_shared<testing::StalledConnForTest>("198.18.0.9:40000");
  RegisterConn(stalled);
  std::shared_ptr<net::MemConn> newer;
  std::jthread reconnect([&] {
    while (!stalled->Writing()) std::this_thread::sleep_for(1ms);
    newer = Register("198.18.0.9:40002");  // the worker dialled again
  });
  const std::string frame = "one";
  (void)state_.SendToWorkers({&frame, 1}, TVTWorkerSet::kAll);
  // Assigning an empty jthread joins the old one. This must precede the lock below: the thread
  // needs WorkerClientMux to register, so joining it with the mutex held could deadlock.
  reconnect = {};
  toolchains::MutexLock lock(&state_.WorkerClientMux);
  ASSERT_EQ(state_.WorkerClients.count("198.18.0.9"), 1u);
  // Both connections share the IP, so the surviving port 40002 shows that removal compares the
  // connection itself and not just the key.
  EXPECT_EQ(state_.WorkerClients.at("198.18.0.9")->RemoteAddr(), "198.18.0.9:40002");
}

}  // namespace
}  // namespace vt_cluster_state
