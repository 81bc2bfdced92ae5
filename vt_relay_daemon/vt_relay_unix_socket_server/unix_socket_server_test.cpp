/*
 * Runs the relay's Unix socket server against a real socket under a temporary root and checks what
 * reaches the alert queue. A test dials the socket and writes raw bytes; the server cuts them into
 * lines and queues the payload of `--json_data:` lines in the shared state, from which the test
 * takes them. Log lines serve both as expected results and as signals that the server has reached
 * a given point. Tests that expect Init to fail build their own state and never launch a server.
 */
#include "vt_relay_daemon/vt_relay_unix_socket_server/unix_socket_server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "vt_relay_daemon/vt_relay_daemon_state/relay_testing.hpp"

namespace vt_relay_unix_socket_server {
namespace {

using namespace std::chrono_literals;
using toolchains::net::Deadline;
using toolchains::net::UnixConn;
using vt_relay_daemon_state::TVTRelayOpts;
using vt_relay_daemon_state::TVTRelayState;
using vt_relay_daemon_state::testing::LogCapture;
using vt_relay_daemon_state::testing::RelayRootForTest;

constexpr char kEmptyDataLine[] =
    "TVTRelayUnixSocketServer:AddDataToNodeQueue:error - Attempting to add empty data to alert "
    "queue.";
constexpr char kLostLine[] =
    "TVTRelayUnixSocketServer:StartEventReceiver:error - lost connection to socket client";
constexpr char kConnectedLine[] =
    "vt_relay_unix_socket_server_typedef:Start - Unix socket connection established";

class UnixSocketServerTest : public ::testing::Test {
 protected:
  // Init takes the state by reference, so the state is built first. A failed ASSERT here returns
  // only from this helper, not from the calling test.
  void StartServer(TVTRelayOpts opts = RelayRootForTest::FastOpts()) {
    state_ = std::make_unique<TVTRelayState>(root_.paths(), std::move(opts));
    auto server = TVTRelayUnixSocketServer::Init(*state_, log_.Fn());
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    server_->Launch();
  }
  // Stops the state before destroying the server that uses it. The check covers tests that never
  // called StartServer and so have no state.
  void TearDown() override {
    if (state_) state_->Stop();
    server_.reset();
  }

  // Returns null after recording a failure, so callers assert on the result before dereferencing
  // it.
  std::unique_ptr<UnixConn> Connect() {
    auto conn = UnixConn::Dial(root_.paths().RelaySocket(), Deadline::After(5s));
    EXPECT_TRUE(conn.has_value()) << conn.error().message();
    return conn ? std::move(*conn) : nullptr;
  }
  static void Send(UnixConn& conn, std::string_view data) {
    ASSERT_TRUE(conn.WriteAll(data, Deadline::After(5s)));
  }
  // Takes queued alerts until `n` have come or 5 seconds have passed.
  std::vector<std::string> TakeAlerts(size_t n) {
    std::vector<std::string> all;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (all.size() < n && std::chrono::steady_clock::now() < until) {
      // A batch is appended whole, so the result can hold more than `n` alerts; comparing whole
      // vectors then exposes extras.
      for (auto& a : state_->TakeAlerts(50ms)) all.push_back(std::move(a));
    }
    return all;
  }

  // Members are destroyed in reverse order, so the server goes before the state, log and root it
  // was given.
  RelayRootForTest root_;
  LogCapture log_;
  std::unique_ptr<TVTRelayState> state_;
  std::unique_ptr<TVTRelayUnixSocketServer> server_;
};

TEST_F(UnixSocketServerTest, TheSocketReplacesAStaleFileAndBelongsToTheConfiguredOwner) {
  // A file already at the path would make a plain bind fail with "address in use".
  root_.Write(root_.paths().RelaySocket(), "stale");
  StartServer();
  struct stat st {};
  ASSERT_EQ(::stat(root_.paths().RelaySocket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, ::getegid());
}

TEST_F(UnixSocketServerTest, AnUnknownOwnerFailsInit) {
  struct Case {
    std::string user, group, error;
  };
  const auto me = RelayRootForTest::FastOpts();
  const Case cases[] = {
      {"no-such-user-vt", me.SocketGroup,
       "TVTRelayUnixSocketServer:InitSocketListener:error - Failed to find user no-such-user-vt"},
      {me.SocketUser, "no-such-group-vt",
       "TVTRelayUnixSocketServer:InitSocketListener:error - Failed to find group "
       "no-such-group-vt"},
  };
  for (const auto& c : cases) {
    auto opts = me;
    opts.SocketUser = c.user;
    opts.SocketGroup = c.group;
    TVTRelayState state(root_.paths(), opts);
    auto server = TVTRelayUnixSocketServer::Init(state, log_.Fn());
    ASSERT_FALSE(server.has_value());
    EXPECT_EQ(server.error().message(), c.error);
  }
}

TEST_F(UnixSocketServerTest, ASocketThatCannotBeCreatedFailsInit) {
  // With its directory gone, the socket has nowhere to be created.
  std::filesystem::remove_all(root_.paths().DataDir());
  TVTRelayState state(root_.paths(), RelayRootForTest::FastOpts());
  auto server = TVTRelayUnixSocketServer::Init(state, log_.Fn());
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error().message(),
            "TVTRelayUnixSocketServer:InitSocketListener:error - Failed to create relay_socket");
}

TEST_F(UnixSocketServerTest, LinesSplitAcrossReadsQueueTheirAlertsInOrder) {
  StartServer();
  auto conn = Connect();
  ASSERT_TRUE(conn);
  // The second payload holds a colon of its own, showing that only the prefix is cut off. The
  // third line breaks off inside the prefix, at `--json_da`.
  Send(*conn, "--json_data:{\"a\":1}\n--json_data:{\"b\":\"x:y\"}\n--json_da");
  EXPECT_EQ(TakeAlerts(2), (std::vector<std::string>{R"({"a":1})", R"({"b":"x:y"})"}));
  EXPECT_TRUE(state_->TakeAlerts(100ms).empty());  // the third waits for its break
  Send(*conn, "ta:{\"c\":3}\n");
  EXPECT_EQ(TakeAlerts(1), (std::vector<std::string>{R"({"c":3})"}));
}

TEST_F(UnixSocketServerTest, OtherLinesQueueNothingAndEmptyAlertsAreLogged) {
  StartServer();
  auto conn = Connect();
  ASSERT_TRUE(conn);
  Send(*conn,
       "--other:{\"x\":1}\n"
       "json_data:{\"x\":2}\n"
       "\n"
       "--json_data:\n"
       "--json_data:{\"kept\":true}\n");
  // The kept line was sent last, so once it arrives the earlier lines have been handled and the
  // log count is settled.
  EXPECT_EQ(TakeAlerts(1), (std::vector<std::string>{R"({"kept":true})"}));
  EXPECT_EQ(log_.Count(kEmptyDataLine), 1u);
  EXPECT_TRUE(state_->TakeAlerts(100ms).empty());
}

TEST_F(UnixSocketServerTest, AnUnfinishedLineCountsWhenTheManagerHangsUp) {
  StartServer();
  auto conn = Connect();
  ASSERT_TRUE(conn);
  Send(*conn, "--json_data:first\n--json_data:last");
  conn->Close();
  EXPECT_EQ(TakeAlerts(2), (std::vector<std::string>{"first", "last"}));
  // The log line may come after the alerts, so it is waited for rather than counted at once.
  EXPECT_TRUE(log_.WaitFor(kLostLine));
}

TEST_F(UnixSocketServerTest, AnOverlongUnfinishedLineIsDroppedAndTheNextLineKept) {
  auto opts = RelayRootForTest::FastOpts();
  opts.MaxUnfinishedLine = 64;
  StartServer(opts);
  auto conn = Connect();
  ASSERT_TRUE(conn);
  // The 12-byte prefix plus 100 bytes makes 112, over the limit of 64.
  Send(*conn, "--json_data:" + std::string(100, 'x'));  // one read, no break: too long
  // Waiting here keeps the two sends apart; otherwise both could arrive in one read, with the line
  // break already present.
  ASSERT_TRUE(log_.WaitFor(
      "TVTRelayUnixSocketServer:ProcessSocketData:error - Dropped a line longer than 64 bytes "
      "without its end; skipping to the next line break."));
  // The `y` run still belongs to the dropped line, so it is skipped up to its break, and `after`
  // starts a fresh line.
  Send(*conn, std::string(100, 'y') + "\n--json_data:after\n");
  EXPECT_EQ(TakeAlerts(1), (std::vector<std::string>{"after"}));
  EXPECT_TRUE(state_->TakeAlerts(100ms).empty());
}

TEST_F(UnixSocketServerTest, ASecondManagerIsServedOnceTheFirstHasGone) {
  StartServer();
  auto first = Connect();
  ASSERT_TRUE(first);
  // Makes sure the first connection is the one being served before the second dials.
  ASSERT_TRUE(log_.WaitFor(kConnectedLine));
  auto second = Connect();  // waits in the backlog
  ASSERT_TRUE(second);
  // Sent before the first client's line, yet it must stay unread while that client is connected.
  Send(*second, "--json_data:from second\n");
  Send(*first, "--json_data:from first\n");
  EXPECT_EQ(TakeAlerts(1), (std::vector<std::string>{"from first"}));
  EXPECT_TRUE(state_->TakeAlerts(200ms).empty());
  first->Close();
  EXPECT_EQ(TakeAlerts(1), (std::vector<std::string>{"from second"}));
  // One line per accepted client: the second is logged only after the first has closed.
  EXPECT_EQ(log_.Count(kConnectedLine), 2u);
}

}  // namespace
}  // namespace vt_relay_unix_socket_server
