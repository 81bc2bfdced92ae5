// Reading and writing frames on a TLS connection: record boundaries,
// concurrency, deadlines and the failure words.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "toolchains/net_tools/tls_testing.hpp"

namespace toolchains::net {
namespace {

using namespace std::chrono_literals;

class TlsConnTest : public testing::TlsTest {
 protected:
  void SetUp() override {
    auto pair = testing::DialPair(ServerCtx(), *ClientCtx());
    ASSERT_TRUE(pair.server_handshake) << pair.server_handshake.error().message();
    ASSERT_TRUE(pair.client) << pair.client.error().message();
    server_ = std::move(pair.server);
    client_ = std::move(*pair.client);
  }

  // One Read; the chunk, or a failed test.
  static std::string ReadChunk(TlsConn& conn, size_t buf_size = 65536) {
    std::vector<char> buf(buf_size);
    auto n = conn.Read(buf, Deadline::After(5s));
    EXPECT_TRUE(n) << n.error().message();
    return n ? std::string(buf.data(), *n) : std::string();
  }

  std::unique_ptr<TlsConn> server_;
  std::unique_ptr<TlsConn> client_;
};

TEST_F(TlsConnTest, TwoFramesWrittenBackToBackAreReadAsTwoChunks) {
  ASSERT_TRUE(client_->Write("16:eyJmbGFnIjoiYSJ9", Deadline::After(5s)));
  ASSERT_TRUE(client_->Write("8:eyJhIjoxfQ", Deadline::After(5s)));
  std::this_thread::sleep_for(50ms);  // both records are waiting in the socket
  EXPECT_EQ(ReadChunk(*server_), "16:eyJmbGFnIjoiYSJ9");
  EXPECT_EQ(ReadChunk(*server_), "8:eyJhIjoxfQ");
}

TEST_F(TlsConnTest, LargeFrameArrivesInRecordSizedPiecesThatNeverJoinTheNextFrame) {
  std::string big(40000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 26);
  ASSERT_TRUE(client_->Write(big, Deadline::After(5s)));
  ASSERT_TRUE(client_->Write("tail", Deadline::After(5s)));
  std::this_thread::sleep_for(50ms);
  std::string got;
  int pieces = 0;
  while (got.size() < big.size()) {
    const std::string chunk = ReadChunk(*server_);
    ASSERT_FALSE(chunk.empty());
    EXPECT_LE(chunk.size(), 16384u);
    got += chunk;
    ++pieces;
  }
  EXPECT_EQ(got, big);  // the last piece ended exactly at the frame's end
  EXPECT_GE(pieces, 3);
  EXPECT_EQ(ReadChunk(*server_), "tail");
}

TEST_F(TlsConnTest, SmallBufferSplitsARecordButNeverJoinsTwo) {
  ASSERT_TRUE(client_->Write(std::string(10000, 'x'), Deadline::After(5s)));
  ASSERT_TRUE(client_->Write("next", Deadline::After(5s)));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ReadChunk(*server_, 8192), std::string(8192, 'x'));
  EXPECT_EQ(ReadChunk(*server_, 8192), std::string(10000 - 8192, 'x'));
  EXPECT_EQ(ReadChunk(*server_, 8192), "next");
}

// "writerN:seq:" then a padding whose length and letter follow from N and
// seq; some frames span two records.
std::string Frame(int writer, int seq) {
  std::string f = "writer" + std::to_string(writer) + ":" + std::to_string(seq) + ":";
  const size_t pad = seq % 10 == 0 ? 20000 : 20 + (seq * 37 + writer * 11) % 3000;
  f.append(pad, static_cast<char>('a' + (seq + writer) % 26));
  return f;
}

// Reads `count` frames from `conn`, each from consecutive chunks, and counts
// those that are not the next frame of their writer, whole.
void ReadAndCheckFrames(TlsConn& conn, int count, std::atomic<int>* bad) {
  int next[2] = {0, 0};
  std::vector<char> buf(65536);
  for (int i = 0; i < count; ++i) {
    std::string got;
    std::string want;
    do {
      auto n = conn.Read(buf, Deadline::After(10s));
      if (!n) {
        ADD_FAILURE() << n.error().message();
        return;
      }
      got.append(buf.data(), *n);
      if (want.empty()) {
        const int writer = got.starts_with("writer1:") ? 1 : 0;
        want = Frame(writer, next[writer]++);
      }
    } while (got.size() < want.size());
    if (got != want) ++*bad;
  }
}

TEST_F(TlsConnTest, ConcurrentWritersAndAReaderOnEachEndKeepEveryFrameWholeAndInOrder) {
  static constexpr int kFrames = 500;
  // Small socket buffers make writers wait for room in the middle of frames.
  for (TlsConn* conn : {server_.get(), client_.get()}) {
    const int size = 16384;
    ASSERT_EQ(::setsockopt(conn->SocketForTest(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  }
  std::atomic<int> bad{0};
  {
    std::vector<std::jthread> threads;
    for (TlsConn* conn : {server_.get(), client_.get()}) {
      for (int w = 0; w < 2; ++w) {
        // Writer 0 writes frame by frame, writer 1 in bursts of up to 7.
        threads.emplace_back([conn, w] {
          const int burst = w == 0 ? 1 : 7;
          for (int s = 0; s < kFrames; s += burst) {
            std::vector<std::string> frames;
            for (int k = s; k < std::min(s + burst, kFrames); ++k) frames.push_back(Frame(w, k));
            const std::vector<std::string_view> views(frames.begin(), frames.end());
            size_t written = 0;
            auto st = w == 0 ? conn->Write(frames[0], Deadline::After(10s))
                             : conn->WriteFrames(views, Deadline::After(10s), &written);
            if (!st) ADD_FAILURE() << st.error().message();
          }
        });
      }
    }
    threads.emplace_back([&] { ReadAndCheckFrames(*server_, 2 * kFrames, &bad); });
    threads.emplace_back([&] { ReadAndCheckFrames(*client_, 2 * kFrames, &bad); });
  }
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(TlsConnTest, FramesWrittenTogetherAreReadOneByOneAsIfWrittenAlone) {
  // 300 frames of 20 to 20,000 bytes: several sends, and frames of two records.
  std::vector<std::string> frames;
  for (int s = 0; s < 300; ++s) frames.push_back(Frame(0, s));
  std::vector<std::string_view> views(frames.begin(), frames.end());
  views.insert(views.begin() + 5, std::string_view());  // an empty frame sends nothing
  size_t written = 0;
  std::atomic<int> bad{0};
  std::jthread reader([&] { ReadAndCheckFrames(*server_, 300, &bad); });
  ASSERT_TRUE(client_->WriteFrames(views, Deadline::After(10s), &written));
  EXPECT_EQ(written, views.size());
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  ASSERT_TRUE(client_->Write("tail", Deadline::After(5s)));
  EXPECT_EQ(ReadChunk(*server_), "tail");
}

TEST_F(TlsConnTest, FramesWrittenTogetherCountOnlyThoseThatWentOutBeforeATimeout) {
  const int size = 65536;
  ASSERT_EQ(::setsockopt(client_->SocketForTest(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  ASSERT_EQ(::setsockopt(server_->SocketForTest(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
  std::vector<std::string> frames;
  for (int s = 0; s < 2000; ++s) {
    frames.push_back(std::to_string(s) + ":" + std::string(8000, static_cast<char>('a' + s % 26)));
  }
  const std::vector<std::string_view> views(frames.begin(), frames.end());
  size_t written = 0;
  auto st = client_->WriteFrames(views, Deadline::After(300ms), &written);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsTimeout(st.error())) << st.error().message();
  ASSERT_GT(written, 0u);
  ASSERT_LT(written, frames.size());
  // Each frame fits one record: exactly the counted frames can be read.
  for (size_t i = 0; i < written; ++i) ASSERT_EQ(ReadChunk(*server_), frames[i]) << i;
  // The failed write closed the connection: what follows is the end of the
  // stream (cut inside the frame that broke off, or at a record boundary).
  char buf[64];
  auto n = server_->Read(buf, Deadline::After(5s));
  ASSERT_FALSE(n);
  EXPECT_TRUE(IsStreamEnd(n.error())) << n.error().message();
  auto again = client_->WriteFrames(views, Deadline::After(5s), &written);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kClosedText);
  EXPECT_EQ(written, 0u);
}

TEST_F(TlsConnTest, ReadDeadlineGivesTimeoutAndTheConnectionStaysUsable) {
  char buf[64];
  const auto start = Clock::now();
  auto n = server_->Read(buf, Deadline::After(50ms));
  ASSERT_FALSE(n);
  EXPECT_TRUE(IsTimeout(n.error())) << n.error().message();
  EXPECT_GE(Clock::now() - start, 50ms);
  ASSERT_TRUE(client_->Write("later", Deadline::After(5s)));
  EXPECT_EQ(ReadChunk(*server_), "later");
}

TEST_F(TlsConnTest, PeerCloseGivesEofEveryTime) {
  ASSERT_TRUE(client_->Write("last words", Deadline::After(5s)));
  client_->Close();
  EXPECT_EQ(ReadChunk(*server_), "last words");
  char buf[64];
  for (int i = 0; i < 2; ++i) {
    auto n = server_->Read(buf, Deadline::After(5s));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), kEofText);
  }
}

TEST_F(TlsConnTest, TcpEndWithoutCloseNotifyIsEofAtARecordBoundaryAndUnexpectedInsideOne) {
  struct Case {
    const char* name;
    std::string raw;  // bytes sent on the client's socket before it ends the stream
    const char* want;
  };
  const Case cases[] = {
      {"at a record boundary", "", kEofText},
      {"inside a record header", std::string("\x17\x03", 2), kUnexpectedEofText},
      {"inside a record body", std::string("\x17\x03\x03\x00\x40", 5) + "0123456789",
       kUnexpectedEofText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const int fd = client_->SocketForTest();
    ASSERT_EQ(::send(fd, c.raw.data(), c.raw.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.raw.size()));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    char buf[64];
    auto n = server_->Read(buf, Deadline::After(5s));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), c.want);
  }
}

TEST_F(TlsConnTest, WritingToAPeerThatWentAwayFailsWithoutSigpipe) {
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  ASSERT_EQ(current.sa_handler, SIG_DFL);  // a SIGPIPE would end this test
  client_.reset();
  const std::string frame(4096, 'z');
  Status st;
  for (int i = 0; i < 1000 && st; ++i) {
    st = server_->Write(frame, Deadline::After(5s));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(st);
  const std::string& text = st.error().message();
  EXPECT_TRUE(text.find("broken pipe") != std::string::npos ||
              text.find("connection reset by peer") != std::string::npos)
      << text;
  auto again = server_->Write("x", Deadline::After(5s));  // the failed write closed it
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kClosedText);
}

// A write that times out leaves a frame broken off in the stream: the
// connection closes, which wakes its reader, and the peer can still read
// every whole frame sent before, then the end of the stream. Only once the
// peer has read to that end and closed its side does PeerEnded turn true.
TEST_F(TlsConnTest, AWriteThatTimesOutClosesTheConnection) {
  Result<size_t> blocked_read = 0;
  std::thread reader([&] {
    char buf[64];
    blocked_read = server_->Read(buf, Deadline::After(10s));
  });
  const std::string frame(64 * 1024, 'w');
  Status st;
  int whole = 0;
  for (; whole < 10000; ++whole) {
    st = server_->Write(frame, Deadline::After(100ms));
    if (!st) break;
  }
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsTimeout(st.error())) << st.error().message();
  reader.join();
  ASSERT_FALSE(blocked_read);
  EXPECT_EQ(blocked_read.error().message(), kClosedText);
  auto again = server_->Write("x", Deadline::After(5s));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kClosedText);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(server_->PeerEnded()) << "the peer has not read anything yet";

  size_t got = 0;
  std::vector<char> buf(65536);
  Result<size_t> n = 0;
  while ((n = client_->Read(buf, Deadline::After(5s)))) got += *n;
  EXPECT_TRUE(IsStreamEnd(n.error())) << n.error().message();
  EXPECT_GE(got, static_cast<size_t>(whole) * frame.size());
  EXPECT_LT(got, static_cast<size_t>(whole + 1) * frame.size());
  client_->Close();
  for (int i = 0; i < 200 && !server_->PeerEnded(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(server_->PeerEnded());
}

TEST_F(TlsConnTest, UseAfterCloseFailsAsAClosedConnection) {
  server_->Close();
  server_->Close();
  char buf[64];
  auto n = server_->Read(buf, Deadline::After(5s));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), kClosedText);
  auto st = server_->Write("x", Deadline::After(5s));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kClosedText);
}

TEST_F(TlsConnTest, CloseWakesAReadBlockedInAnotherThread) {
  Result<size_t> n = 0;
  std::thread reader([&] {
    char buf[64];
    n = server_->Read(buf, Deadline());
  });
  std::this_thread::sleep_for(50ms);
  server_->Close();
  reader.join();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), kClosedText);
  char buf[64];
  auto peer = client_->Read(buf, Deadline::After(5s));
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().message(), kEofText);  // close_notify reached the peer
}

}  // namespace
}  // namespace toolchains::net
