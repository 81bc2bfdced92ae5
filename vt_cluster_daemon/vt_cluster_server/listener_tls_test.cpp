// The listener side over real TLS on loopback (port 0, temporary
// directories): certificates at first start, Init failures, who gets
// registered, and the one-operator rule of the CLI port.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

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

unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0xffff;
}

class ListenerTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = testing::MakeState(dir_.path(), node_type_, log_.Fn(), std::string(32, 'k'));
  }

  TVTClusterServerOpts Opts() const {
    auto opts = TVTClusterServerOpts::ForPaths(state_->Paths);
    opts.ListenHost = "127.0.0.1";
    opts.ClusterPort = "0";
    opts.CLIPort = "0";
    return opts;
  }

  void StartServer() {
    auto server = TVTClusterServer::Init(log_.Fn(), *state_, Opts());
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    server_->LaunchServerCoreThreads();
  }

  std::string Ssl(const std::string& file) const { return state_->Paths.SslDir() + file; }

  // A client presenting `pair` (the cluster client pair by default).
  std::shared_ptr<net::TlsClientContext> ClientCtx(std::string pair = "") const {
    if (pair.empty()) pair = Ssl("vt_cluster_client");
    auto ctx =
        net::TlsClientContext::Create(pair + ".crt", pair + ".key", Ssl("vt_cluster_server.crt"));
    EXPECT_TRUE(ctx.has_value()) << ctx.error().message();
    return ctx ? *ctx : nullptr;
  }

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
    first[file] = toolchains::file_tools::FileReadBytes(Ssl(file)).value_or("");
    EXPECT_FALSE(first[file].empty()) << file;
  }
  server_->Stop();
  server_.reset();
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
  busy.ClusterPort = std::to_string(server_->ListenerPort());
  EXPECT_EQ(last_line(busy, &error), "vt_webserver:Init: Failed to initialize TLS Listener.");

  auto no_path = Opts();
  no_path.SSLPath = "";
  EXPECT_EQ(last_line(no_path, &error), "vt_webserver:Init: Failed to Initalize TLS Certs.");
  EXPECT_EQ(error, "Server SSL path and name must be defined");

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
    EXPECT_FALSE((*conn)->Read(buf, net::Deadline::After(5s)).has_value());
  }
  ASSERT_TRUE(log_.WaitFor(
      "TVTClusterServer:TLSListenerStart:error - TLS handshake failed for 127.0.0.1:"));
  EXPECT_EQ(log_.Count("connected."), 0);
  EXPECT_EQ(Registered("127.0.0.1"), nullptr);
}

TEST_F(ListenerTlsTest, TwoConnectionsFromOneAddressLeaveTheLaterInTheRegistry) {
  StartServer();
  auto ctx = ClientCtx();
  auto first = net::TlsDial("127.0.0.1", server_->ListenerPort(), *ctx);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(log_.WaitFor("TVTClusterServer:TLSListenerStart - ip 127.0.0.1 connected.", 1));
  auto second = net::TlsDial("127.0.0.1", server_->ListenerPort(), *ctx);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  ASSERT_TRUE(log_.WaitFor("TVTClusterServer:TLSListenerStart - ip 127.0.0.1 connected.", 2));

  ConnPtr held = Registered("127.0.0.1");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->RemoteAddr(), (*second)->LocalAddr());
  // The older connection was replaced, not closed: it is still served.
  ASSERT_TRUE((*first)->Write(Frame("from_first", std::nullopt), net::Deadline::After(5s)));
  EXPECT_TRUE(log_.WaitFor("Unknown handler flag detected:from_first"));
}

class WorkerListenerTlsTest : public ListenerTlsTest {
 protected:
  WorkerListenerTlsTest() { node_type_ = "worker"; }
};

TEST_F(WorkerListenerTlsTest, TheCliPortServesOneOperatorAtATime) {
  StartServer();
  auto ctx = ClientCtx();
  auto op1 = net::TlsDial("127.0.0.1", server_->CLIListenerPort(), *ctx);
  ASSERT_TRUE(op1.has_value()) << op1.error().message();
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
  EXPECT_EQ(log_.Count("debug"), 0);

  // A chunk that cannot be framed ends the connection and frees the slot.
  ASSERT_TRUE((*op1)->Write("hello\n", net::Deadline::After(5s)));
  ASSERT_TRUE(log_.WaitFor(vt_common::kCLIReassemblyLines.invalid));
  std::array<char, 16> buf;
  EXPECT_FALSE((*op1)->Read(buf, net::Deadline::After(5s)).has_value());
  auto op3 = net::TlsDial("127.0.0.1", server_->CLIListenerPort(), *ctx);
  ASSERT_TRUE(op3.has_value()) << op3.error().message();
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
  EXPECT_TRUE(net::IsTimeout(n.error())) << n.error().message();
  EXPECT_EQ(state_->WriteChan.size(), 1u);
}

}  // namespace
}  // namespace vt_cluster_server
