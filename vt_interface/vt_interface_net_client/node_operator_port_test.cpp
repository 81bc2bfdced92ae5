// The tool against a real node: a master's TVTClusterServer in-process,
// its operator port on loopback, the certificates it made at first start.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "toolchains/file_tools/temp_dir_for_test.hpp"
#include "toolchains/net_tools/tls_dial.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_cluster_daemon/vt_cluster_server/server_testing.hpp"
#include "vt_common/encrypted_item.hpp"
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
  void SetUp() override { Start("master"); }
  void Start(const std::string& node_type) {
    server_.reset();
    state_ = vt_cluster_server::testing::MakeState(dir_.path(), node_type, node_log_.Fn(),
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

  TVTQueryRun Run(const std::vector<std::string>& args,
                  std::string_view status_flag = vt_common::kClusterStatusFlag) {
    std::vector<std::string> argv = {"vc-interface"};
    argv.insert(argv.end(), args.begin(), args.end());
    TVTInterfaceOpts opts = testing::FastOpts(dir_.path(), server_->CLIListenerPort());
    opts.ReadTimeout = 300ms;
    opts.StatusFlag = std::string(status_flag);
    return RunQuery(argv, {tool_log_.Fn(), print_.Fn(), runner_.Fn(), nullptr}, opts);
  }
  // A TLS connection to one of the node's ports, with the cluster client pair.
  toolchains::Result<std::unique_ptr<net::TlsConn>> Dial(uint16_t port) {
    const std::string ssl = state_->Paths.SslDir();
    auto ctx =
        net::TlsClientContext::Create(ssl + "vt_cluster_client.crt", ssl + "vt_cluster_client.key",
                                      ssl + "vt_cluster_server.crt");
    if (!ctx) return std::unexpected(ctx.error());
    return net::TlsDial("127.0.0.1", port, **ctx);
  }
  // The printed lines of one status run; the node's operator slot is free
  // again when it returns, so runs can follow each other.
  std::vector<std::string> Status(const std::vector<std::string>& args) {
    print_.Clear();
    (void)Run(args);
    for (int i = 0; i < 200; ++i) {
      {
        toolchains::MutexLock lock(&state_->CLIClientMux);
        if (!state_->CLIClient) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return print_.Lines();
  }
  // Waits until the book's only entry satisfies `done`.
  bool WaitForWorker(const std::function<bool(const vt_cluster_state::TVTWorkerStatus&)>& done) {
    for (int i = 0; i < 300; ++i) {
      const auto all = state_->WorkerStatus.Snapshot();
      if (all.size() == 1 && done(all[0])) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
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
  auto first = Dial(server_->CLIListenerPort());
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

// A worker (here a TLS peer of the cluster port on loopback) that forwards
// two alerts, seen in both status forms, then seen gone once it leaves.
TEST_F(NodeOperatorPortTest, StatusShowsWhatAWorkerForwardedAndWhenItLeft) {
  auto worker = Dial(server_->ListenerPort());
  ASSERT_TRUE(worker.has_value()) << worker.error().message();
  for (int i = 0; i < 2; ++i) {
    auto item = vt_common::MakeEncryptedItem(testing::kTestKey, "an alert");
    ASSERT_TRUE(item.has_value());
    ASSERT_TRUE((*worker)->Write(
        vt_cluster_server::testing::Frame("alert_data", std::vector<std::string>{*item}),
        net::Deadline::After(5s)));
  }
  ASSERT_TRUE(WaitForWorker([](const auto& w) { return w.AlertsForwarded == 2; }));

  auto lines = Status({"--status"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("127.0.0.1  connected since ")) << lines[0];
  EXPECT_NE(lines[0].find("last message: alert_data at "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("alerts forwarded: 2 "), std::string::npos) << lines[0];

  lines = Status({"--status", "--json"});
  ASSERT_EQ(lines.size(), 1u);
  const auto json = nlohmann::json::parse(lines[0], nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << lines[0];
  EXPECT_EQ(json["Role"], "master");
  ASSERT_EQ(json["Workers"].size(), 1u);
  EXPECT_EQ(json["Workers"][0]["Address"], "127.0.0.1");
  EXPECT_EQ(json["Workers"][0]["Connected"], true);
  EXPECT_EQ(json["Workers"][0]["AlertsForwarded"], 2);

  (*worker)->Close();
  ASSERT_TRUE(WaitForWorker([](const auto& w) { return !w.Connected; }));
  lines = Status({"--status"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("127.0.0.1  disconnected since ")) << lines[0];
}

// An older master knows no status request: it logs the flag as unknown and
// answers nothing, as it does for any flag it lacks; the tool says why it
// shows no status once its read deadline passes.
TEST_F(NodeOperatorPortTest, ANodeThatDoesNotKnowTheStatusRequestLeavesTheToolToSaySo) {
  const TVTQueryRun run = Run({"--status"}, "cluster_status_of_a_newer_tool");
  EXPECT_EQ(run.end, TVTQueryEnd::kTimeout);
  EXPECT_TRUE(node_log_.WaitFor("Unknown handler flag detected:cluster_status_of_a_newer_tool"));
  EXPECT_EQ(print_.Lines(), std::vector<std::string>{kStatusNoReplyLine});
}

TEST_F(NodeOperatorPortTest, OnAWorkerStatusSaysItRunsOnTheMasterOnly) {
  Start("worker");
  EXPECT_EQ(Status({"--status"}),
            std::vector<std::string>{std::string(vt_common_typedef::kNotMasterLine)});
  const auto json = nlohmann::json::parse(Status({"--json", "--status"}).at(0));
  EXPECT_EQ(json["Role"], "worker");
  EXPECT_TRUE(json["Workers"].empty());
}

}  // namespace
}  // namespace vt_interface_net_client
