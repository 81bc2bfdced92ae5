// The master's handling of operator requests and worker scan reports over
// in-memory connections: what reaches WriteChan, for which peers, and what
// is logged.
#include <gtest/gtest.h>

#include <thread>

#include "toolchains/base/base64.hpp"
#include "toolchains/file_tools/temp_dir_for_test.hpp"
#include "toolchains/net_tools/mem_conn.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_cluster_daemon/vt_cluster_server/server_testing.hpp"
#include "vt_common/encrypted_item.hpp"

namespace vt_cluster_server {
namespace {

using namespace std::chrono_literals;
namespace net = toolchains::net;
using Lines = std::vector<std::string>;

const std::string kKey(32, 'k');

class OperatorRequestsTest : public ::testing::Test {
 protected:
  void Start(const std::string& node_type) {
    state_ = testing::MakeState(dir_.path(), node_type, log_.Fn(), kKey);
    server_ = TVTClusterServer::WithoutListenersForTest(log_.Fn(), *state_);
  }
  // A registered peer of the cluster port at `addr`.
  ConnPtr Register(const std::string& addr) {
    auto pair = net::MakeMemConnPair(addr, "127.0.0.1:31000");
    pairs_.push_back(pair);
    toolchains::MutexLock lock(&state_->WorkerClientMux);
    state_->WorkerClients[pair.b->RemoteIP()] = pair.b;
    return pair.b;
  }
  // Dispatches one message carrying `plaintext` sealed with the key.
  void Send(const std::string& flag, const std::string& plaintext,
            const std::string& from = "127.0.0.1:50000") {
    auto conn = net::MakeMemConnPair(from, "127.0.0.1:31100").b;
    const std::string frame =
        testing::Frame(flag, std::vector<std::string>{*vt_common::MakeEncryptedItem(kKey, plaintext)});
    server_->BranchRequestHandle(conn, std::string_view(frame).substr(frame.find(':') + 1));
  }
  // The plaintext of the one item of a queued frame, and its flag.
  static std::pair<std::string, std::string> Open(const std::string& frame) {
    auto json = toolchains::base64::Decode(std::string_view(frame).substr(frame.find(':') + 1));
    auto message = vt_common_typedef::UnmarshalInteraction(json.value_or(""));
    if (!message || !message->ItemIsText(0)) return {};
    return {message->interaction.Flag,
            vt_common::ReadEncryptedItem(kKey, (*message->interaction.Data)[0]).value_or("")};
  }

  toolchains::testing::TempDirForTest dir_;
  testing::LogCapture log_;
  std::unique_ptr<vt_cluster_state::TVTClusterState> state_;
  std::unique_ptr<TVTClusterServer> server_;
  std::vector<net::MemConnPair> pairs_;
};

TEST_F(OperatorRequestsTest, AScanRequestGoesToEveryWorkerButTheLoopbackPeer) {
  Start("master");
  const ConnPtr w1 = Register("198.18.0.2:40000");
  const ConnPtr w2 = Register("198.18.0.3:40000");
  Register("127.0.0.1:40000");  // the local relay
  const struct {
    std::string flag, payload, sent;
  } cases[] = {
      {"malscan_all", "/tmp|/home", "all:none:/tmp|/home"},
      {"malscan_group", "web:/tmp|/var/www", "group:web:/tmp|/var/www"},
      {"malscan_agent", "a:b:/tmp", "agent:a:b:/tmp"},
  };
  for (const auto& c : cases) {
    Send(c.flag, c.payload);
    std::map<ConnPtr, std::string> got;
    for (int i = 0; i < 2; ++i) {
      auto tuple = state_->WriteChan.pop_for(5s);
      ASSERT_TRUE(tuple.has_value()) << c.flag;
      auto [flag, plain] = Open(tuple->Data);
      EXPECT_EQ(flag, "malware_scan");
      got[tuple->TargetConn] = plain;
    }
    EXPECT_EQ(got, (std::map<ConnPtr, std::string>{{w1, c.sent}, {w2, c.sent}})) << c.flag;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(state_->WriteChan.size(), 0u) << "nothing for 127.0.0.1";
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(OperatorRequestsTest, UnreadableScanRequestsAreLoggedAndSendNothing) {
  Start("master");
  Register("198.18.0.2:40000");
  Send("malscan_all", "");
  Send("malscan_group", "web");
  Send("malscan_agent", "001:");
  EXPECT_EQ(log_.Lines(),
            (Lines{"VT_COMMON:MalwareScanAllParamsGet:error - return value empty.",
                   "TVTClusterServer:BranchRequestHandle:error - Failed to parse malscan_all paths.",
                   "VT_COMMON:MalwareScanAgentAndGroupParamsGet:error - received data did not "
                   "match expected format.",
                   "TVTClusterServer:BranchRequestHandle:error - Failed to parse malscan_group "
                   "paths.",
                   "VT_COMMON:MalwareScanAgentAndGroupParamsGet:error - received data holds an "
                   "empty value.",
                   "TVTClusterServer:BranchRequestHandle:error - Failed to parse malscan_agent "
                   "paths."}));
  EXPECT_EQ(state_->WriteChan.size(), 0u);
}

TEST_F(OperatorRequestsTest, TheMasterLogsEachKindOfReport) {
  Start("master");
  const std::string node = "TVTClusterServer:BranchRequestHandle:info - Cluster node:198.18.0.2:40000";
  const struct {
    std::string payload;
    Lines want;
  } cases[] = {
      {R"({"ResponseType":"success","Data":"001\n004"})",
       {node + " , reported a succesful scan for agent ids:", "001", "004"}},
      {R"({"ResponseType":"errors","Data":"first\nsecond"})",
       {node + " , reported the following errors during malwarescan:", "first", "second"}},
      {R"({"ResponseType":"bypass","Data":""})",
       {node + " , reported scan bypass, no listed agents connected."}},
      {R"({"ResponseType":"partial","Data":"x"})",
       {"TVTClusterServer:BranchRequestHandle:error - Cluster node sent unknown response: "
        "partial"}},
      {"not json",
       {"VT_COMMON:MalwareResponseParamsGet:error - Failed to unmarshal malware response "
        "decrypted bytes...",
        "TVTClusterServer:BranchRequestHandle:error - Failed to parse malscan_response from "
        "worker node..."}},
  };
  for (const auto& c : cases) {
    log_.Clear();
    Send("malscan_response", c.payload, "198.18.0.2:40000");
    EXPECT_EQ(log_.Lines(), c.want) << c.payload;
  }
  EXPECT_EQ(state_->WriteChan.size(), 0u) << "nothing is answered";
}

TEST_F(OperatorRequestsTest, ADebugLevelIsStoredAndSentToEveryWorker) {
  Start("master");
  Register("198.18.0.2:40000");
  Register("127.0.0.1:40000");
  Send("debug", "10");
  EXPECT_EQ(state_->DebugLevel(), "10");
  EXPECT_EQ(log_.Lines(),
            Lines{"TVTClusterServer:BranchRequestHandle:info - Changed debugging level to: 10"});
  ASSERT_EQ(state_->WriteChan.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Open(state_->WriteChan.try_pop()->Data),
              (std::pair<std::string, std::string>{"debug", "10"}));
  }

  log_.Clear();
  Send("debug", "");
  EXPECT_EQ(state_->DebugLevel(), "10");
  EXPECT_EQ(log_.Lines(),
            (Lines{"VT_COMMON:DebugModeParamsGet:error - return value empty.",
                   "TVTClusterServer:BranchRequestHandle:error - Failed to parse debugging mode."}));
  EXPECT_EQ(state_->WriteChan.size(), 0u);
}

TEST_F(OperatorRequestsTest, AWorkerIgnoresScanAndDebugRequestsSilently) {
  Start("worker");
  Register("198.18.0.2:40000");
  Send("malscan_all", "/tmp");
  Send("malscan_group", "web:/tmp");
  Send("malscan_agent", "001:/tmp");
  Send("malscan_response", R"({"ResponseType":"bypass","Data":""})");
  Send("debug", "3");
  EXPECT_EQ(state_->DebugLevel(), "0");
  EXPECT_TRUE(log_.Lines().empty());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(state_->WriteChan.size(), 0u);
}

}  // namespace
}  // namespace vt_cluster_server
