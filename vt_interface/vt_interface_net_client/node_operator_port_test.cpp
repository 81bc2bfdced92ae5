// The tool against a real node: a master's TVTClusterServer in-process,
// its operator port on loopback, the certificates it made at first start.
#include <gtest/gtest.h>

#include <fstream>

#include "toolchains/file_tools/temp_dir_for_test.hpp"
#include "toolchains/net_tools/tls_dial.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_cluster_daemon/vt_cluster_server/server_testing.hpp"
#include "vt_interface/vt_interface_net_client/interface_testing.hpp"
#include "vt_interface/vt_interface_net_client/query_run.hpp"

namespace vt_interface_net_client {
namespace {

using namespace std::chrono_literals;
namespace net = toolchains::net;
using vt_cluster_server::testing::LogCapture;

constexpr const char* kConnected =
    "TVTClusterServer:TLSCLIListenerStart - CLI application connected.";
constexpr const char* kTurnedAway =
    "TVTClusterServer:TLSCLIListenerStart:error - Too man CLI connections established. "
    "Ignoring...";

class NodeOperatorPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = vt_cluster_server::testing::MakeState(dir_.path(), "master", node_log_.Fn(),
                                                   testing::kTestKey);
    auto opts = vt_cluster_server::TVTClusterServerOpts::ForPaths(state_->Paths);
    opts.ListenHost = "127.0.0.1";
    opts.ClusterPort = "0";
    opts.CLIPort = "0";
    auto server = vt_cluster_server::TVTClusterServer::Init(node_log_.Fn(), *state_, opts);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    server_->LaunchServerCoreThreads();
    std::ofstream(state_->Paths.CommsKey(), std::ios::binary) << testing::kTestKey;
  }

  TVTQueryRun Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"vc-interface"};
    argv.insert(argv.end(), args.begin(), args.end());
    TVTInterfaceOpts opts = testing::FastOpts(dir_.path(), server_->CLIListenerPort());
    opts.ReadTimeout = 300ms;
    return RunQuery(argv, {tool_log_.Fn(), print_.Fn(), runner_.Fn(), nullptr}, opts);
  }

  toolchains::testing::TempDirForTest dir_;
  LogCapture node_log_;
  LogCapture tool_log_;
  testing::PrintCapture print_;
  testing::FakeRunner runner_{0};
  std::unique_ptr<vt_cluster_state::TVTClusterState> state_;
  std::unique_ptr<vt_cluster_server::TVTClusterServer> server_;
};

TEST_F(NodeOperatorPortTest, AnAgentScanEndsOnTheReadDeadlineWhenTheNodeSendsNothing) {
  const auto started = std::chrono::steady_clock::now();
  const TVTQueryRun run = Run({R"(--probe="x")", R"(--malscan_agent="001:/tmp")"});
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(run.end, TVTQueryEnd::kTimeout);
  EXPECT_EQ(
      tool_log_.Count(
          "vt_interface_net_client:OutClientReceiver:info - Connection to cluster timed out..."),
      1);
  EXPECT_EQ(tool_log_.Count("vc-interface:Timeout signal received. stopping query."), 1);
  EXPECT_EQ(tool_log_.Lines().back(), "vc-interface:info - Query completed.");
  // The node took the requests on its operator port and dispatched them.
  EXPECT_TRUE(node_log_.WaitFor(kConnected));
  EXPECT_TRUE(node_log_.WaitFor("Unknown handler flag detected:probe"));
  EXPECT_TRUE(print_.Lines().empty());
}

TEST_F(NodeOperatorPortTest, ASecondOperatorIsTurnedAwayWhileOneIsServed) {
  const std::string ssl = state_->Paths.SslDir();
  auto ctx = net::TlsClientContext::Create(
      ssl + "vt_cluster_client.crt", ssl + "vt_cluster_client.key", ssl + "vt_cluster_server.crt");
  ASSERT_TRUE(ctx.has_value());
  auto first = net::TlsDial("127.0.0.1", server_->CLIListenerPort(), **ctx);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(node_log_.WaitFor(kConnected));

  // The node takes its slot only after the handshake, so the tool connects,
  // is turned away at once and sees the node close the connection; none of
  // its requests is read.
  const TVTQueryRun run = Run({R"(--debug="2")"});
  EXPECT_EQ(run.end, TVTQueryEnd::kClose);
  EXPECT_TRUE(node_log_.WaitFor(kTurnedAway, 1));
  EXPECT_EQ(node_log_.Count(kTurnedAway), 1);
  EXPECT_EQ(tool_log_.Count(
                "vt_interface_net_client:OutClientReceiver:info - detected closed connection..."),
            1);
  EXPECT_EQ(node_log_.Count("Changed debugging level"), 0) << "nothing was read";

  // The operator being served was not disturbed.
  ASSERT_TRUE((*first)->Write(vt_cluster_server::testing::Frame("still_served", std::nullopt),
                              net::Deadline::After(5s)));
  EXPECT_TRUE(node_log_.WaitFor("Unknown handler flag detected:still_served"));
  EXPECT_EQ(node_log_.Count(kConnected), 1);
}

}  // namespace
}  // namespace vt_interface_net_client
