/*
 * Exercises both ends of an in-memory pair: framing, addresses, deadlines, closing, injected
 * errors and concurrent writers. Tests that need no blocked reader or competing writers run on one
 * thread; there a write can come before its read because Write queues the frame and returns.
 * ReadChunk bounds its wait, so a lost frame shows up as a failure and not as a hang.
 */
#include "toolchains/net_tools/mem_conn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace toolchains::net {
namespace {

using namespace std::chrono_literals;

// Returns the bytes of one Read, at most buf_size of them. A failed Read records a test failure
// and yields an empty string, so the caller goes on to its comparison.
std::string ReadChunk(Conn& conn, size_t buf_size = 8192) {
  std::vector<char> buf(buf_size);
  auto n = conn.Read(buf, Deadline::After(5s));
  EXPECT_TRUE(n) << n.error().message();
  return n ? std::string(buf.data(), *n) : std::string();
}

TEST(MemConn, ReadsKeepFrameBoundariesAndSplitByTheBuffer) {
  auto [a, b] = MakeMemConnPair();
  ASSERT_TRUE(a->Write("first", Deadline()));
  ASSERT_TRUE(a->Write("", Deadline()));  // sends nothing
  ASSERT_TRUE(a->Write("second-frame", Deadline()));
  EXPECT_EQ(ReadChunk(*b), "first");
  // The 12 bytes come as 7 and then 5; the second Read stops at the frame's end with room left in
  // its buffer.
  EXPECT_EQ(ReadChunk(*b, 7), "second-");
  EXPECT_EQ(ReadChunk(*b, 7), "frame");
  ASSERT_TRUE(b->Write("back", Deadline()));
  EXPECT_EQ(ReadChunk(*a), "back");
}

TEST(MemConn, AddressesNameThePeer) {
  auto [a, b] = MakeMemConnPair("198.18.0.2:40500", "198.18.0.1:31000");
  EXPECT_EQ(a->RemoteAddr(), "198.18.0.1:31000");
  EXPECT_EQ(a->RemoteIP(), "198.18.0.1");
  EXPECT_EQ(b->RemoteAddr(), "198.18.0.2:40500");
  EXPECT_EQ(b->RemoteIP(), "198.18.0.2");
}

TEST(MemConn, ReadDeadlineGivesTimeout) {
  auto [a, b] = MakeMemConnPair();
  char buf[8];
  const auto start = Clock::now();
  auto n = b->Read(buf, Deadline::After(30ms));
  ASSERT_FALSE(n);
  EXPECT_TRUE(IsTimeout(n.error()));
  EXPECT_GE(Clock::now() - start, 30ms);
}

TEST(MemConn, CloseGivesEofToThePeerAfterItsDataAndBrokenPipeToItsWrites) {
  auto [a, b] = MakeMemConnPair();
  ASSERT_TRUE(a->Write("bye", Deadline()));
  a->Close();
  EXPECT_EQ(ReadChunk(*b), "bye");
  char buf[8];
  auto n = b->Read(buf, Deadline::After(1s));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), kEofText);
  auto st = b->Write("anyone?", Deadline());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("broken pipe"), std::string::npos);
  n = a->Read(buf, Deadline::After(1s));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), kClosedText);
  st = a->Write("x", Deadline());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kClosedText);
}

TEST(MemConn, CloseWakesBlockedReadersOnBothEnds) {
  auto [a, b] = MakeMemConnPair();
  // Both start as success values, so the checks below pass only if each Read itself stored an
  // error.
  Result<size_t> own = 0, peer = 0;
  std::thread t1([&, a = a] {
    char buf[8];
    own = a->Read(buf, Deadline());
  });
  std::thread t2([&, b = b] {
    char buf[8];
    peer = b->Read(buf, Deadline());
  });
  // Gives both readers time to block; one that starts late finds the closed flag on entry and ends
  // with the same error.
  std::this_thread::sleep_for(20ms);
  a->Close();
  t1.join();
  t2.join();
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), kClosedText);
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().message(), kEofText);
}

TEST(MemConn, InjectedErrorsReplaceWritesAndFollowQueuedReads) {
  auto [a, b] = MakeMemConnPair();
  a->InjectWriteError(Error("write tcp: write: connection reset by peer"));
  auto st = a->Write("lost", Deadline());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write tcp: write: connection reset by peer");
  a->InjectWriteError(std::nullopt);
  ASSERT_TRUE(a->Write("kept", Deadline()));

  b->InjectReadError(Error(kUnexpectedEofText, ErrorKind::kUnexpectedEof));
  EXPECT_EQ(ReadChunk(*b), "kept");  // "lost" never went out
  char buf[8];
  auto n = b->Read(buf, Deadline::After(1s));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), kUnexpectedEofText);
}

TEST(MemConn, ConcurrentWritersKeepFramesWholeAndInOrder) {
  auto [a, b] = MakeMemConnPair();
  constexpr int kFrames = 500;
  {
    // Leaving this block joins both writers, so all 1000 frames are queued before the first read.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 2; ++w) {
      writers.emplace_back([a = a, w] {
        for (int s = 0; s < kFrames; ++s) {
          ASSERT_TRUE(
              a->Write("writer" + std::to_string(w) + ":" + std::to_string(s) + ":", Deadline()));
        }
      });
    }
  }
  int next[2] = {0, 0};
  for (int i = 0; i < 2 * kFrames; ++i) {
    const std::string chunk = ReadChunk(*b);
    // The two writers may interleave freely, but each one's numbers must rise by one from 0.
    const int w = chunk.starts_with("writer1:") ? 1 : 0;
    ASSERT_EQ(chunk, "writer" + std::to_string(w) + ":" + std::to_string(next[w]++) + ":");
  }
}

}  // namespace
}  // namespace toolchains::net
