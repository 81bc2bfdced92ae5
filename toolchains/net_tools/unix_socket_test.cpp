/*
 * Drives a Unix-domain stream listener and its connections over a real socket file, with both ends
 * in one process. The fixture supplies a fresh directory and a socket path inside it, so tests do
 * not meet each other's sockets. A second thread appears only where one side must act while the
 * other blocks; elsewhere Dial returns before Accept is called, because the kernel queues the
 * pending connection.
 */
#include "toolchains/net_tools/unix_socket.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

namespace toolchains::net {
namespace {

using namespace std::chrono_literals;

class UnixSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/vt_unix_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/sock";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_, path_;
};

TEST_F(UnixSocketTest, EchoesBytesBothWaysAndSeesEndOfStream) {
  auto listener = UnixListener::Listen(path_);
  ASSERT_TRUE(listener) << listener.error().message();
  std::jthread server([&] {
    auto conn = (*listener)->Accept();
    ASSERT_TRUE(conn);
    char buf[5];
    ASSERT_TRUE((*conn)->ReadFull(buf));
    ASSERT_TRUE((*conn)->WriteAll(std::string_view(buf, 5)));
  });
  auto client = UnixConn::Dial(path_);
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE((*client)->WriteAll("hello"));
  char buf[5];
  ASSERT_TRUE((*client)->ReadFull(buf, Deadline::After(5s)));
  EXPECT_EQ(std::string_view(buf, 5), "hello");
  // The server's connection is local to its lambda, so it is gone after the join and the next read
  // meets end of stream.
  server.join();
  auto n = (*client)->Read(buf, Deadline::After(5s));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "EOF");
}

TEST_F(UnixSocketTest, ReadTimesOutAndConnectionStaysUsable) {
  auto listener = UnixListener::Listen(path_);
  ASSERT_TRUE(listener);
  auto client = UnixConn::Dial(path_);
  ASSERT_TRUE(client);
  auto served = (*listener)->Accept();
  ASSERT_TRUE(served);
  char buf[4];
  auto n = (*client)->Read(buf, Deadline::After(20ms));
  ASSERT_FALSE(n);
  EXPECT_TRUE(IsTimeout(n.error()));
  ASSERT_TRUE((*served)->WriteAll("ok"));
  // Read returns what has arrived, here 2 bytes into a buffer of 4, where ReadFull would go on
  // waiting for the rest.
  n = (*client)->Read(buf, Deadline::After(5s));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
}

TEST_F(UnixSocketTest, PeerClosingMidMessageIsUnexpectedEof) {
  auto listener = UnixListener::Listen(path_);
  ASSERT_TRUE(listener);
  auto client = UnixConn::Dial(path_);
  ASSERT_TRUE(client);
  {
    auto served = (*listener)->Accept();
    ASSERT_TRUE(served);
    // Only 2 of the 4 bytes wanted below are sent before the scope ends the connection; a stream
    // ending before any byte gives plain "EOF" instead.
    ASSERT_TRUE((*served)->WriteAll("ab"));
  }
  char buf[4];
  auto full = (*client)->ReadFull(buf, Deadline::After(5s));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "unexpected EOF");
}

TEST_F(UnixSocketTest, DialingAMissingSocketNamesThePath) {
  auto client = UnixConn::Dial(path_);
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().message().find(path_), std::string::npos);
}

TEST_F(UnixSocketTest, CloseWakesABlockedAccept) {
  auto listener = UnixListener::Listen(path_);
  ASSERT_TRUE(listener);
  std::jthread closer([&] {
    // The pause lets the main thread get into Accept first, so that Close has a blocked call to
    // wake.
    std::this_thread::sleep_for(20ms);
    (*listener)->Close();
  });
  auto conn = (*listener)->Accept();
  EXPECT_FALSE(conn);
}

TEST_F(UnixSocketTest, UseAfterCloseIsReported) {
  auto listener = UnixListener::Listen(path_);
  ASSERT_TRUE(listener);
  auto client = UnixConn::Dial(path_);
  ASSERT_TRUE(client);
  (*client)->Close();
  char buf[1];
  auto n = (*client)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "use of closed network connection");
  EXPECT_FALSE((*client)->WriteAll("x"));
}

}  // namespace
}  // namespace toolchains::net
