// The master's writer over in-memory connections: frames reach their peer,
// and a failed write closes the connection and drops it from the registry,
// logging only the failures that are not a peer going away.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <thread>

#include "toolchains/file_tools/temp_dir_for_test.hpp"
#include "toolchains/net_tools/mem_conn.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_cluster_daemon/vt_cluster_server/server_testing.hpp"

namespace vt_cluster_server {
namespace {

using namespace std::chrono_literals;
namespace net = toolchains::net;

// The real writer loop runs on its own thread here, so tests queue frames and then watch the
// peer's end, the registry and the log.
class MessageWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = testing::MakeState(dir_.path(), "master", log_.Fn(), std::string(32, 'k'));
    server_ = TVTClusterServer::WithoutListenersForTest(log_.Fn(), *state_);
    // Started last, as the loop uses server_ at once. The jthread passes in its own stop token,
    // which ends the wait on an empty queue.
    writer_ = std::jthread([this](std::stop_token st) { server_->MessageWriteThread(st); });
  }

  // The registry key is the IP without the port, so a second connection from the same host takes
  // the first one's place.
  void Register(const ConnPtr& conn) {
    toolchains::MutexLock lock(&state_->WorkerClientMux);
    state_->WorkerClients[conn->RemoteIP()] = conn;
  }
  ConnPtr Registered(const std::string& ip) {
    toolchains::MutexLock lock(&state_->WorkerClientMux);
    auto it = state_->WorkerClients.find(ip);
    return it == state_->WorkerClients.end() ? nullptr : it->second;
  }
  // Closing is the writer's last step after a failed write, following the log line and the
  // registry removal. Once this returns true, both can be checked without a race. It probes with
  // small writes for up to 500 times 10 ms, about 5 seconds, and accepts only the closed text, not
  // another write error.
  static bool WaitClosed(const ConnPtr& conn) {
    for (int i = 0; i < 500; ++i) {
      auto w = conn->Write("x", {});
      if (!w && w.error().message() == net::kClosedText) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  toolchains::testing::TempDirForTest dir_;
  testing::LogCapture log_;
  std::unique_ptr<vt_cluster_state::TVTClusterState> state_;
  std::unique_ptr<TVTClusterServer> server_;
  // Declared last so that it is destroyed first: its destructor requests a stop and joins before
  // the server and state go away.
  std::jthread writer_;
};

TEST_F(MessageWriterTest, FramesReachTheirPeersWhole) {
  auto one = net::MakeMemConnPair("10.0.0.1:5000", "10.0.0.9:31000");
  auto two = net::MakeMemConnPair("10.0.0.2:5000", "10.0.0.9:31000");
  ASSERT_TRUE(server_->QueueFrame(one.b, "4:QUJD"));
  ASSERT_TRUE(server_->QueueFrame(two.b, "8:QUJDRA=="));
  // Peer two's frame sits between the two for peer one, so the reads below show that each peer
  // gets only its own frames, in queue order.
  ASSERT_TRUE(server_->QueueFrame(one.b, "4:RUZH"));
  std::array<char, 64> buf;
  // A failed read returns its error text, which then shows up in the mismatch.
  const auto read = [&](const ConnPtr& c) {
    auto n = c->Read(buf, net::Deadline::After(5s));
    return n ? std::string(buf.data(), *n) : n.error().message();
  };
  EXPECT_EQ(read(one.a), "4:QUJD");
  EXPECT_EQ(read(one.a), "4:RUZH");
  EXPECT_EQ(read(two.a), "8:QUJDRA==");
}

TEST_F(MessageWriterTest, AFailedWriteClosesAndUnregistersThePeerLoggingOnlyUnexpectedErrors) {
  // The first three failures mean that the peer went away and must leave the log empty. The last
  // error is built without a kind, so it is the one that gets logged.
  const struct {
    std::string name;
    std::function<void(net::MemConnPair&)> break_it;
    std::vector<std::string> want;
  } cases[] = {
      {"peer gone: broken pipe", [](auto& p) { p.a->Close(); }, {}},
      {"connection reset",
       [](auto& p) {
         p.b->InjectWriteError(toolchains::Error("write tcp x->y: write: connection reset by peer",
                                                 toolchains::ErrorKind::kPeerGone));
       },
       {}},
      {"EOF",
       [](auto& p) {
         p.b->InjectWriteError(toolchains::Error("EOF", toolchains::ErrorKind::kEof));
       },
       {}},
      {"unexpected error",
       [](auto& p) {
         p.b->InjectWriteError(
             toolchains::Error("write tcp x->y: write: no buffer space available"));
       },
       {"TVTClusterServer:MessageWriteThread:error - Failed to transmit data: write tcp x->y: "
        "write: "
        "no buffer space available"}},
  };
  for (const auto& c : cases) {
    log_.Clear();
    auto pair = net::MakeMemConnPair("10.0.0.1:5000", "10.0.0.9:31000");
    Register(pair.b);
    c.break_it(pair);
    ASSERT_TRUE(server_->QueueFrame(pair.b, "4:QUJD"));
    EXPECT_TRUE(WaitClosed(pair.b)) << c.name;
    EXPECT_EQ(Registered("10.0.0.1"), nullptr) << c.name;
    EXPECT_EQ(log_.Lines(), c.want) << c.name;
  }
}

TEST_F(MessageWriterTest, AFailedWriteKeepsANewerConnectionFromTheSameAddress) {
  auto old_conn = net::MakeMemConnPair("10.0.0.1:5000", "10.0.0.9:31000");
  auto new_conn = net::MakeMemConnPair("10.0.0.1:5001", "10.0.0.9:31000");
  Register(new_conn.b);
  old_conn.a->Close();
  ASSERT_TRUE(server_->QueueFrame(old_conn.b, "4:QUJD"));
  ASSERT_TRUE(WaitClosed(old_conn.b));
  EXPECT_EQ(Registered("10.0.0.1"), new_conn.b);
}

// With nothing draining WriteChan, a file's frames for one peer cost one
// wait for room, not one per frame: the first timeout drops the rest.
TEST(QueueFramesTest, TheFirstTimeoutDropsTheRestOfTheFrames) {
  toolchains::testing::TempDirForTest dir;
  testing::LogCapture log;
  auto state = testing::MakeState(dir.path(), "master", log.Fn(), std::string(32, 'k'));
  auto server = TVTClusterServer::WithoutListenersForTest(log.Fn(), *state);
  // Twenty frames each waiting 100 ms would take 2 seconds, while a single wait stays well below
  // the 1 second limit checked at the end.
  state->Timings.QueueRoomWait = 100ms;
  // Pushing until refusal fills the queue whatever its capacity is.
  while (state->WriteChan.try_push({nullptr, "filler"})) {
  }
  const auto start = std::chrono::steady_clock::now();
  server->QueueFrames(nullptr, std::vector<std::string>(20, "frame"), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(log.Count("timed out"), 1);
}

}  // namespace
}  // namespace vt_cluster_server
