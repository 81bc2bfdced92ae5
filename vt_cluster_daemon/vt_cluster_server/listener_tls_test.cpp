// The listener side over real TLS on loopback (port 0, temporary
// directories): certificates at first start, Init failures, who gets
// registered, and the one-operator rule of the CLI port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "toolchains/file_tools/file_read.hpp"
#include "toolchains/file_tools/temp_dir_for_test.hpp"
#include "toolchains/net_tools/tls_dial.hpp"
#include "toolchains/net_tools/tls_testing.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_cluster_daemon/vt_cluster_server/server_testing.hpp"
#include "vt_common/reassembly_lines.hpp"

namespace vt_cluster_server {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
namespace net = toolchains::net;

// A failed stat gives 0xffff, which no masked mode (at most 0777) can equal, so a missing file
// fails a mode check instead of passing for one without permissions.
unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0xffff;
}

// Server and clients share this process, so the count covers both ends of a loopback connection.
// It also includes the descriptor the iterator itself holds on the directory; that extra one
// cancels out when two counts are compared.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A TCP socket bound to `source` (any 127.x address), not yet connected.
int LoopbackSocket(const char* source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &addr.sin_addr);
  // sin_port is still 0, so the kernel picks a free port and many sockets can be bound to the same
  // source address. The returned descriptor belongs to the caller.
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

sockaddr_in LoopbackPort(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Succeeds once the kernel has completed the TCP handshake, which does not need the server to have
// called accept. A true result therefore says nothing about whether the server has taken the
// connection.
bool Connect(int fd, uint16_t port) {
  const sockaddr_in to = LoopbackPort(port);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

// Plain TCP clients that connect and never say anything.
class SilentClients {
 public:
  ~SilentClients() { CloseAll(); }
  void Open(uint16_t port, const char* source, int count) {
    for (int i = 0; i < count; ++i) {
      fds_.push_back(LoopbackSocket(source));
      EXPECT_TRUE(Connect(fds_.back(), port));
    }
  }
  void CloseAll() {
    for (int fd : fds_) ::close(fd);
    // Emptied so that the destructor, running after an explicit CloseAll, does not close numbers
    // that may by then belong to other descriptors.
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

// A TLS client dialing from `source`.
toolchains::Result<std::unique_ptr<net::TlsConn>> DialFrom(const char* source, uint16_t port,
                                                           const net::TlsClientContext& ctx) {
  const int fd = LoopbackSocket(source);
  if (!Connect(fd, port)) {
    ::close(fd);
    return toolchains::Fail("connect failed");
  }
  auto conn = net::TlsConn::FromSocket(fd, ctx.native_handle(), net::TlsConn::Role::kClient,
                                       LoopbackPort(port));
  if (!conn) return conn;
  // The handshake has to be run here, on top of the connected socket; its limit of 5 s turns a
  // server that never answers into an error instead of a hanging test.
  if (auto hs = (*conn)->Handshake(net::Deadline::After(5s)); !hs) {
    return std::unexpected(hs.error());
  }
  return conn;
}

// SetUp builds only the state; each test starts the server itself, so it can change the options
// first. server_ is declared last and so destroyed first, while the state, log and directory it
// was given still exist.
class ListenerTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // node_type_ is read here, after construction, so a derived fixture can still choose the node
    // type in its constructor.
    state_ = testing::MakeState(dir_.path(), node_type_, log_.Fn(), std::string(32, 'k'));
  }

  TVTClusterServerOpts Opts() const {
    auto opts = TVTClusterServerOpts::ForPaths(state_->Paths);
    opts.ListenHost = "127.0.0.1";
    // Port 0 lets the kernel choose free ports, so parallel runs do not collide. Tests learn the
    // real numbers from ListenerPort() and CLIListenerPort().
    opts.ClusterPort = "0";
    opts.CLIPort = "0";
    return opts;
  }

  void StartServer() { StartServer(Opts()); }
  void StartServer(TVTClusterServerOpts opts) {
    auto server = TVTClusterServer::Init(log_.Fn(), *state_, std::move(opts));
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    server_->LaunchServerCoreThreads();
  }

  // No separator is added, so SslDir() has to end in one.
  std::string Ssl(const std::string& file) const { return state_->Paths.SslDir() + file; }

  // A client presenting `pair` (the cluster client pair by default).
  std::shared_ptr<net::TlsClientContext> ClientCtx(std::string pair = "") const {
    // The default pair is written by the server's first Init, so StartServer must have run before
    // this is called. A test that passes its own pair still trusts the real server certificate,
    // which leaves the client's identity as the one thing that differs.
    if (pair.empty()) pair = Ssl("vt_cluster_client");
    auto ctx =
        net::TlsClientContext::Create(pair + ".crt", pair + ".key", Ssl("vt_cluster_server.crt"));
    EXPECT_TRUE(ctx.has_value()) << ctx.error().message();
    return ctx ? *ctx : nullptr;
  }

  // Takes WorkerClientMux because the server's threads change the map meanwhile. The pointer is
  // copied out under the lock, so the caller can use it afterwards; null means no connection is
  // registered for that address.
  ConnPtr Registered(const std::string& ip) {
    toolchains::MutexLock lock(&state_->WorkerClientMux);
    auto it = state_->WorkerClients.find(ip);
    return it == state_->WorkerClients.end() ? nullptr : it->second;
  }

  std::string node_type_ = "master";
  toolchains::testing::TempDirForTest dir_;
  testing::LogCapture log_;
  std::unique_ptr<vt_cluster_state::TVTClusterState> state_;
  std::unique_ptr<TVTClusterServer> server_;
};

TEST_F(ListenerTlsTest, FirstStartMakesPrivateCertificatesAndASecondStartKeepsThem) {
  StartServer();
  EXPECT_EQ(log_.Lines().front(), "vt_webserver:Init: Initializing webserver log.");
  EXPECT_EQ(Mode(state_->Paths.SslDir()), 0700u);
  std::map<std::string, std::string> first;
  for (const char* file : {"vt_cluster_server.crt", "vt_cluster_server.key",
                           "vt_cluster_client.crt", "vt_cluster_client.key"}) {
    EXPECT_EQ(Mode(Ssl(file)), 0600u) << file;
    // A failed read becomes an empty string, which the next expectation reports, so the comparison
    // after the second start cannot pass on two unreadable files.
    first[file] = toolchains::file_tools::FileReadBytes(Ssl(file)).value_or("");
    EXPECT_FALSE(first[file].empty()) << file;
  }
  server_->Stop();
  server_.reset();
  // Loosened on purpose: without this the 0700 check below would hold even if the second start
  // never touched the directory.
  ASSERT_EQ(::chmod(state_->Paths.SslDir().c_str(), 0755), 0);

  StartServer();
  EXPECT_EQ(Mode(state_->Paths.SslDir()), 0700u) << "bits are set again on every start";
  for (const auto& [file, content] : first) {
    EXPECT_EQ(toolchains::file_tools::FileReadBytes(Ssl(file)).value_or(""), content) << file;
  }
}

TEST_F(ListenerTlsTest, InitFailuresLogTheirLineAndReturnTheError) {
  StartServer();
  // Each failing Init logs to its own capture: the running server logs too.
  const auto last_line = [this](TVTClusterServerOpts opts, std::string* error) {
    testing::LogCapture log;
    auto server = TVTClusterServer::Init(log.Fn(), *state_, std::move(opts));
    EXPECT_FALSE(server.has_value());
    if (!server) *error = server.error().message();
    return log.Lines().back();
  };
  std::string error;
  auto busy = Opts();
  // The running server already holds this port, and its certificates are in place, so Init gets as
  // far as the listener before it fails.
  busy.ClusterPort = std::to_string(server_->ListenerPort());
  EXPECT_EQ(last_line(busy, &error), "vt_webserver:Init: Failed to initialize TLS Listener.");

  auto no_path = Opts();
  no_path.SSLPath = "";
  EXPECT_EQ(last_line(no_path, &error), "vt_webserver:Init: Failed to Initalize TLS Certs.");
  EXPECT_EQ(error, "Server SSL path and name must be defined");

  // The file still exists but no longer parses, so Init fails on reading it rather than making a
  // new one. This case has to come last, because it spoils the certificate for any later Init in
  // this directory.
  std::ofstream(Ssl("vt_cluster_server.crt"), std::ios::trunc) << "not a certificate\n";
  EXPECT_EQ(last_line(Opts(), &error), "vt_webserver:Init: Failed to Read TLS Certs from disk.");
}

TEST_F(ListenerTlsTest, APeerWithoutTheClusterClientCertificateIsRefusedAndNeverRegistered) {
  StartServer();
  toolchains::testing::TempDirForTest other;
  const auto stranger = net::testing::MakeCertPair(other.path(), "stranger");
  auto conn =
      net::TlsDial("127.0.0.1", server_->ListenerPort(), *ClientCtx(other.path() + "/stranger"));
  if (conn) {  // with TLS 1.3 the client may finish before the server refuses it
    std::array<char, 64> buf;
    // A timeout would satisfy this too; the log line awaited below is what shows that the server
    // refused the handshake.
    EXPECT_FALSE((*conn)->Read(buf, net::Deadline::After(5s)).has_value());
  }
  ASSERT_TRUE(log_.WaitFor(
      "TVTClusterServer:TLSListenerStart:error - TLS handshake failed for 127.0.0.1:"));
  // Checked after the failure line has appeared, when the server has already decided about this
  // connection; earlier, a zero count would prove nothing.
  EXPECT_EQ(log_.Count("connected."), 0);
  EXPECT_EQ(Registered("127.0.0.1"), nullptr);
}

TEST_F(ListenerTlsTest, TwoConnectionsFromOneAddressLeaveTheLaterInTheRegistry) {
  StartServer();
  auto ctx = ClientCtx();
  auto first = net::TlsDial("127.0.0.1", server_->ListenerPort(), *ctx);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The first connection must be registered before the second is dialed, otherwise it would be
  // open which of the two is the later one.
  ASSERT_TRUE(log_.WaitFor("TVTClusterServer:TLSListenerStart - ip 127.0.0.1 connected.", 1));
  auto second = net::TlsDial("127.0.0.1", server_->ListenerPort(), *ctx);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  ASSERT_TRUE(log_.WaitFor("TVTClusterServer:TLSListenerStart - ip 127.0.0.1 connected.", 2));

  ConnPtr held = Registered("127.0.0.1");
  ASSERT_NE(held, nullptr);
  // Both connections share one IP, so the client's port, part of its local address, is what tells
  // them apart.
  EXPECT_EQ(held->RemoteAddr(), (*second)->LocalAddr());
  // The older connection was replaced, not closed: it is still served.
  ASSERT_TRUE((*first)->Write(Frame("from_first", std::nullopt), net::Deadline::After(5s)));
  // The dispatcher logs a flag it does not know, so this line proves that the frame was read and
  // dispatched without needing a real request.
  EXPECT_TRUE(log_.WaitFor("Unknown handler flag detected:from_first"));
}

TEST_F(ListenerTlsTest, SilentConnectionsFromOneSourceAreBoundedAndAnotherPeerStillGetsIn) {
  StartServer();
  // Taken after the start, so the server's own listening descriptors are part of the baseline.
  const size_t before = OpenDescriptors();
  constexpr int kFlood = 100;
  SilentClients flood;
  flood.Open(server_->ListenerPort(), "127.0.0.1", kFlood);
  std::this_thread::sleep_for(500ms);
  // Our own client sockets, plus what the server holds for them.
  EXPECT_LE(OpenDescriptors() - before - kFlood, 10u) << "one source holds at most its share";

  auto worker = DialFrom("127.0.0.2", server_->ListenerPort(), *ClientCtx());
  ASSERT_TRUE(worker.has_value()) << worker.error().message();
  EXPECT_TRUE(log_.WaitFor("TVTClusterServer:TLSListenerStart - ip 127.0.0.2 connected.", 1, 5s));
  EXPECT_EQ(log_.Count("Too many connections awaiting their handshake"), 1)
      << "one warning for the whole run of refusals";

  flood.CloseAll();
  bool released = false;
  // Polls for at most 100 x 50 ms = 5 s, since the server notices the closed sockets on its own
  // threads.
  for (int i = 0; i < 100 && !released; ++i) {
    std::this_thread::sleep_for(50ms);
    released = OpenDescriptors() <= before + 2;  // the worker's two ends remain
  }
  EXPECT_TRUE(released) << OpenDescriptors() - before;
}

// Runs with the process's descriptor limit set to what is open now, so the
// listener's accept fails with "too many open files"; restores it after.
class DescriptorLimit {
 public:
  DescriptorLimit() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    // open returns the lowest free number, and the limit is one above the highest number allowed.
    // With 0 to 22 in use it returns 23, and a limit of 23 leaves no number for a new descriptor,
    // while those already open keep working.
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    rlimit low = saved_;
    // Lowering just the soft limit lets an unprivileged process raise it again in Restore.
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  ~DescriptorLimit() { Restore(); }
  // May run twice, once by the test and once by the destructor; the second call sets the same
  // values again.
  void Restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(ListenerTlsTest, OutOfDescriptorsTheAcceptLoopPausesLogsOnceAndRecovers) {
  StartServer();
  const char* failed = "TVTClusterServer:TLSListenerStart:error - Failed to accept connection: ";
  // Created before the limit drops, because socket() itself would fail under it; connecting them
  // later needs no new descriptor.
  std::vector<int> waiting = {LoopbackSocket("127.0.0.1"), LoopbackSocket("127.0.0.1")};
  {
    DescriptorLimit limit;
    for (int fd : waiting) EXPECT_TRUE(Connect(fd, server_->ListenerPort()));
    // Long enough for the accept loop to fail more than once if it retries, so that a single line
    // means the repeats were kept quiet.
    std::this_thread::sleep_for(1500ms);
    limit.Restore();
    EXPECT_EQ(log_.Count(failed), 1) << "one line for the whole shortage";
  }
  EXPECT_TRUE(log_.WaitFor("TVTClusterServer:TLSListenerStart:info - Accepting connections again"));
  auto worker = net::TlsDial("127.0.0.1", server_->ListenerPort(), *ClientCtx());
  ASSERT_TRUE(worker.has_value()) << worker.error().message();
  EXPECT_TRUE(log_.WaitFor("ip 127.0.0.1 connected."));
  for (int fd : waiting) ::close(fd);
}

TEST_F(ListenerTlsTest, AThreadThatCannotStartCostsOnlyItsConnection) {
  StartServer();
  // One start is made to fail, so the first dial below uses it up and the second gets its thread.
  server_->FailThreadStartsForTest(1);
  auto ctx = ClientCtx();
  auto refused = net::TlsDial("127.0.0.1", server_->ListenerPort(), *ctx, 2s);
  EXPECT_FALSE(refused.has_value());
  EXPECT_TRUE(
      log_.WaitFor("TVTClusterServer:TLSListenerStart:error - Failed to start a thread for "
                   "127.0.0.1:"));
  auto served = net::TlsDial("127.0.0.1", server_->ListenerPort(), *ctx);
  ASSERT_TRUE(served.has_value()) << served.error().message();
  EXPECT_TRUE(log_.WaitFor("TVTClusterServer:TLSListenerStart - ip 127.0.0.1 connected."));
}

TEST_F(ListenerTlsTest, TheOperatorIsServedWhileASilentClientAndOneWithoutCertificateWait) {
  StartServer();
  SilentClients silent;
  silent.Open(server_->CLIListenerPort(), "127.0.0.1", 1);
  toolchains::testing::TempDirForTest other;
  const auto stranger = net::testing::MakeCertPair(other.path(), "stranger");
  // The result is not checked, since under TLS 1.3 this dial may appear to succeed. The variable
  // keeps any resulting connection open while the operator dials.
  auto uncertified = net::TlsDial("127.0.0.1", server_->CLIListenerPort(),
                                  *ClientCtx(other.path() + "/stranger"), 2s);
  // Gives the CLI listener time to pick up both waiting clients before the operator arrives.
  std::this_thread::sleep_for(200ms);

  auto op = net::TlsDial("127.0.0.1", server_->CLIListenerPort(), *ClientCtx());
  ASSERT_TRUE(op.has_value()) << op.error().message();
  ASSERT_TRUE((*op)->Write(Frame("cli_probe", std::nullopt), net::Deadline::After(5s)));
  EXPECT_TRUE(log_.WaitFor("Unknown handler flag detected:cli_probe", 1, 5s));
  // The spelling has to match the server's log text, as in the worker test below; corrected here
  // alone, the count would be zero whatever happened.
  EXPECT_EQ(log_.Count("Too man CLI connections"), 0);
  EXPECT_EQ(log_.Count("CLI application connected."), 1);
}

TEST_F(ListenerTlsTest, AnOperatorSilentPastTheIdleLimitIsClosedAndTheSlotFreed) {
  auto opts = Opts();
  // Far below the 5 s waits that follow. The awaited log line contains this value, so the two must
  // be changed together.
  opts.CLIIdleTimeout = 300ms;
  StartServer(opts);
  auto ctx = ClientCtx();
  auto first = net::TlsDial("127.0.0.1", server_->CLIListenerPort(), *ctx);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(log_.WaitFor(
      "TVTClusterServer:CLIClientReceiver:info - No request for 300ms; closing the operator "
      "connection",
      1, 5s));
  std::array<char, 16> buf;
  EXPECT_FALSE((*first)->Read(buf, net::Deadline::After(5s)).has_value());
  auto second = net::TlsDial("127.0.0.1", server_->CLIListenerPort(), *ctx);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // The second occurrence is the new operator's; it can appear only if the first one's slot was
  // released.
  EXPECT_TRUE(log_.WaitFor("TVTClusterServer:TLSCLIListenerStart - CLI application connected.", 2));
}

class WorkerListenerTlsTest : public ListenerTlsTest {
 protected:
  // The constructor body runs before SetUp, which passes node_type_ on to MakeState.
  WorkerListenerTlsTest() { node_type_ = "worker"; }
};

TEST_F(WorkerListenerTlsTest, TheCliPortServesOneOperatorAtATime) {
  StartServer();
  auto ctx = ClientCtx();
  auto op1 = net::TlsDial("127.0.0.1", server_->CLIListenerPort(), *ctx);
  ASSERT_TRUE(op1.has_value()) << op1.error().message();
  // Waits until op1 holds the slot; dialing op2 sooner could let it win the slot instead.
  ASSERT_TRUE(log_.WaitFor("TVTClusterServer:TLSCLIListenerStart - CLI application connected.", 1));

  auto op2 = net::TlsDial("127.0.0.1", server_->CLIListenerPort(), *ctx, 2s);
  ASSERT_TRUE(
      log_.WaitFor("TVTClusterServer:TLSCLIListenerStart:error - Too man CLI connections "
                   "established. Ignoring..."));

  // On a worker "debug" changes nothing and logs nothing; other flags are
  // dispatched as on the cluster port.
  ASSERT_TRUE(
      (*op1)->Write(Frame("debug", std::vector<std::string>{"x"}), net::Deadline::After(5s)));
  ASSERT_TRUE((*op1)->Write(Frame("cli_probe", std::nullopt), net::Deadline::After(5s)));
  ASSERT_TRUE(log_.WaitFor("Unknown handler flag detected:cli_probe"));
  // "debug" was sent before the probe on the same connection, so once the probe is logged it has
  // been handled too, and a zero count is meaningful.
  EXPECT_EQ(log_.Count("debug"), 0);

  // A chunk that cannot be framed ends the connection and frees the slot.
  ASSERT_TRUE((*op1)->Write("hello\n", net::Deadline::After(5s)));
  ASSERT_TRUE(log_.WaitFor(vt_common::kCLIReassemblyLines.invalid));
  std::array<char, 16> buf;
  EXPECT_FALSE((*op1)->Read(buf, net::Deadline::After(5s)).has_value());
  auto op3 = net::TlsDial("127.0.0.1", server_->CLIListenerPort(), *ctx);
  ASSERT_TRUE(op3.has_value()) << op3.error().message();
  // Two in total, for op1 and op3: the ignored op2 must not have been counted as connected.
  EXPECT_TRUE(log_.WaitFor("TVTClusterServer:TLSCLIListenerStart - CLI application connected.", 2));
}

TEST_F(WorkerListenerTlsTest, NothingDrainsWriteChanOnAWorker) {
  StartServer();
  auto conn = net::TlsDial("127.0.0.1", server_->ListenerPort(), *ClientCtx());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(log_.WaitFor("ip 127.0.0.1 connected."));
  ASSERT_TRUE(server_->QueueFrame(Registered("127.0.0.1"), Frame("never_sent", std::nullopt)));
  std::array<char, 256> buf;
  auto n = (*conn)->Read(buf, net::Deadline::After(300ms));
  ASSERT_FALSE(n.has_value());
  // Tells a quiet connection from a closed one: the read has to end by its deadline, not because
  // the server hung up.
  EXPECT_TRUE(net::IsTimeout(n.error())) << n.error().message();
  // The frame is still queued, so it was neither sent nor dropped.
  EXPECT_EQ(state_->WriteChan.size(), 1u);
}

}  // namespace
}  // namespace vt_cluster_server
