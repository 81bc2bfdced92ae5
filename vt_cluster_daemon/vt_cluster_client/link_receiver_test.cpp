// The worker link's Init, receiver and dispatcher over in-memory
// connections: what each message and each fault logs, and when the
// receiver stops.
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <thread>

#include "toolchains/base/base64.hpp"
#include "toolchains/file_tools/temp_dir_for_test.hpp"
#include "toolchains/net_tools/mem_conn.hpp"
#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"
#include "vt_cluster_daemon/vt_cluster_server/server_testing.hpp"
#include "vt_common/reassembly_lines.hpp"

namespace vt_cluster_client {
namespace {

using namespace std::chrono_literals;
using vt_cluster_server::testing::Frame;
namespace net = toolchains::net;

// The dispatcher puts the flag at the end of this line, so kUnknown plus a flag is the whole
// expected text. Sync and Handled also use it to recognise their own probe messages.
constexpr const char* kUnknown =
    "TVTClusterClient:OutClientRequestHandle:error - Unknown handler flag detected, skipping "
    "request: ";

TEST(ClusterClientInit, ReadsTheMasterAddressOnWorkersAndSkipsMasters) {
  toolchains::testing::TempDirForTest dir;
  const struct {
    std::string name;
    vt_tevra::TVTevraConfigCluster cluster;
    std::string error;  // empty: Init succeeds
    std::string line;
  } cases[] = {
      {"worker",
       {.NodeType = "worker", .ClientDestPort = "31000", .MasterIP = "10.0.0.1"},
       "",
       "vt_cluster_client_typedef:TVTClusterClient:Init - Initializing client worker..."},
      {"worker without address",
       {.NodeType = "worker", .ClientDestPort = "31000"},
       "vt_cluster_client_typedef:TVTClusterClient:Init:error - <master_ip> not set in tevra "
       "cluster configuration.",
       "vt_cluster_client_typedef:TVTClusterClient:Init - Initializing client worker..."},
      {"worker without port",
       {.NodeType = "worker", .MasterIP = "10.0.0.1"},
       "vt_cluster_client_typedef:TVTClusterClient:Init:error - <client_dst_port> not set in tevra "
       "cluster configuration.",
       "vt_cluster_client_typedef:TVTClusterClient:Init - Initializing client worker..."},
      {"master",
       {.NodeType = "master"},
       "",
       "vt_cluster_client_typedef:TVTClusterClient:Init - Master Node detected. Skipping..."},
      {"other",
       {.NodeType = "Master"},
       "vt_cluster_client_typedef:TVTClusterClient:Init:error - Failed to determine Node type. "
       "Must select 'worker' or 'master' for <node_type> tag in cluster configuration",
       ""},
  };
  // Log, state and client are new in each round. They are destroyed in reverse order, so the
  // client goes before the state and the log it was given.
  for (const auto& c : cases) {
    vt_cluster_server::testing::LogCapture log;
    vt_cluster_state::TVTClusterState state(log.Fn(), vt_constants::TevraPaths{.root = dir.path()});
    vt_tevra::TVTevraConfig config;
    config.VcCluster = c.cluster;
    auto client = TVTClusterClient::Init(log.Fn(), state, config);
    if (c.error.empty()) {
      ASSERT_TRUE(client.has_value()) << c.name;
      (*client)->LaunchClientCoreThreads();  // a master's link never starts
    } else {
      ASSERT_FALSE(client.has_value()) << c.name;
      EXPECT_EQ(client.error().message(), c.error) << c.name;
    }
    const auto lines = log.Lines();
    // The comparison covers the first line alone. Both incomplete worker configurations log the
    // initializing line before Init fails, while the unknown node type must log nothing. The empty
    // check is needed because front() on an empty vector is undefined.
    EXPECT_EQ(lines.empty() ? "" : lines.front(), c.line) << c.name;
    // The count is taken after LaunchClientCoreThreads, so it also shows that launching on a
    // master adds no line.
    if (c.cluster.NodeType == "master") {
      EXPECT_EQ(lines.size(), 1u);
    }
    if (client && c.cluster.NodeType == "worker") {
      EXPECT_EQ((*client)->ServerAddr, "10.0.0.1");
    }
  }
}

// Runs OutClientReceiver in a thread of its own for each link, with the test playing the master at
// the other end of an in-memory connection. A test connects, sends frames or raw chunks, waits
// with Sync or WaitEnded until they are processed, and then compares the log through Handled. One
// client serves all links of a test.
class LinkReceiverTest : public ::testing::Test {
 protected:
  // The receiver is the last member and so is destroyed first: the jthread requests a stop and
  // joins while the connection, life and flag it refers to still exist.
  struct Link {
    net::MemConnPair pair;  // a: the master's end, b: the link's end
    LinkLife life;
    // Set once OutClientReceiver has returned for whatever reason. This differs from life, which
    // the receiver leaves untouched when it returns because of its stop token.
    std::atomic<bool> ended{false};
    std::jthread receiver;
  };

  void SetUp() override {
    state_ = vt_cluster_server::testing::MakeState(dir_.path(), "worker", log_.Fn());
    auto client = TVTClusterClient::Init(log_.Fn(), *state_, state_->Config);
    ASSERT_TRUE(client.has_value());
    client_ = std::move(*client);
    // Init has logged its own lines by now. Clearing them lets a test compare the whole log with
    // what its messages caused.
    log_.Clear();
  }
  // Closing both ends wakes a receiver that is still reading, so the join in the Link destructor
  // is short. Links whose receiver has already closed its end are closed a second time here.
  void TearDown() override {
    for (auto& link : links_) {
      link.pair.a->Close();
      link.pair.b->Close();
    }
  }

  Link& Connect() {
    // The element is created in the list before the thread starts, because the thread keeps a
    // reference to it. A std::list does not move its elements when further links are added; a
    // vector could.
    Link& link = links_.emplace_back();
    link.pair = net::MakeMemConnPair("10.0.0.2:50000", "127.0.0.1:31000");
    link.receiver = std::jthread([this, &link](std::stop_token st) {
      client_->OutClientReceiver(st, link.pair.b, link.life);
      link.ended = true;
    });
    return link;
  }
  static void Send(Link& link, std::string_view chunk) {
    // A failed ASSERT returns from this helper only, so the calling test goes on with the failure
    // recorded.
    ASSERT_TRUE(link.pair.a->Write(chunk, {}));
  }
  // The receiver handles messages one after another in its own thread. Once the line for this
  // probe appears, everything sent before it on the same link has been handled and logged. The
  // counter gives each probe a new flag (probe1, probe2), so the line of an earlier one is not
  // mistaken for it.
  void Sync(Link& link) {
    const std::string flag = "probe" + std::to_string(++probes_);
    Send(link, Frame(flag, std::nullopt));
    ASSERT_TRUE(log_.WaitFor(kUnknown + flag));
  }
  static bool WaitEnded(const Link& link) {
    // At most 500 pauses of 10 ms, about 5 seconds, so a receiver that does not end fails the test
    // instead of hanging it.
    for (int i = 0; i < 500 && !link.ended; ++i) std::this_thread::sleep_for(10ms);
    return link.ended;
  }
  // The receiver closed the link's end and ended the link, so that the
  // writer re-dials: the master reads the end of the stream.
  static void ExpectLinkClosed(Link& link, const std::string& name) {
    EXPECT_TRUE(link.life.Ended()) << name;
    std::array<char, 64> buf;
    // If the receiver had left its end open, this read would run into the 2 second deadline and
    // report something other than the end of the stream.
    auto n = link.pair.a->Read(buf, net::Deadline::After(2s));
    ASSERT_FALSE(n.has_value()) << name;
    EXPECT_TRUE(n.error().Is(toolchains::ErrorKind::kEof)) << name << ": " << n.error().message();
  }
  [[nodiscard]] std::vector<std::string> Handled() const {
    std::vector<std::string> out;
    for (auto& line : log_.Lines()) {
      // Each receiver logs this at its start, at a moment the test does not control, so it is left
      // out of the comparison.
      if (line.find("Initializing...") != std::string::npos) continue;
      // Only lines that begin with the probe text are dropped; unknown flags sent by the test
      // itself stay in the result.
      if (line.find(std::string(kUnknown) + "probe") == 0) continue;
      out.push_back(line);
    }
    return out;
  }

  toolchains::testing::TempDirForTest dir_;
  vt_cluster_server::testing::LogCapture log_;
  std::unique_ptr<vt_cluster_state::TVTClusterState> state_;
  std::unique_ptr<TVTClusterClient> client_;
  // Declared after the client, state and log, so the links are destroyed and their threads joined
  // before anything those threads use goes away.
  std::list<Link> links_;
  int probes_ = 0;
};

TEST_F(LinkReceiverTest, RoutesTheCatalogueInArrivalOrderAndNamesUnknownFlags) {
  Link& link = Connect();
  // The order matters: the messages are sent in this order and the expected lines are built from
  // the same list, so a message handled out of turn breaks the comparison.
  const std::vector<std::string> unbuilt = {"update_file_fragment",
                                            "agent_add",
                                            "agent_remove",
                                            "malware_scan",
                                            "sync_info_timestamp_check",
                                            "sync_info_sca_timestamp_check",
                                            "agent_row_transfer",
                                            "master_config_hash_file",
                                            "shared_config_fragment",
                                            "client_keys_startup_response",
                                            "agent_group_updates",
                                            "debug"};
  // Without an exchange in progress: the answer is dropped without a line,
  // the key message fails with its lines.
  Send(link, Frame("sync_init_keys_resp", std::nullopt));
  Send(link, Frame("master_key_sync", std::nullopt));
  for (const auto& flag : unbuilt) Send(link, Frame(flag, std::vector<std::string>{"item"}));
  Send(link, Frame("sync_init_keys", std::nullopt));  // a master's flag
  // A message without a flag, or with one that is not text, still decodes. The dispatcher shows it
  // as "null" or "false" and the link goes on, which the following Sync depends on.
  Send(link, vt_common::FrameEncode(R"({"data":null})"));
  Send(link, vt_common::FrameEncode(R"({"flag":false})"));
  Sync(link);

  std::vector<std::string> want = {
      "TVTClusterClient:OutClientRequestHandle:error - Failed to parse master aes key.",
      "TVTClusterClient:ParseMasterKey:error - Failed to decode base64 aes data..."};
  for (const auto& flag : unbuilt) {
    // "item" is no encrypted item: the built handlers refuse it with their lines.
    if (flag == "malware_scan") {
      // Here the parameter helper logs first and the dispatcher second. For update_file_fragment
      // below, the dispatcher's line comes first. The comparison is exact, so the order of these
      // pairs is part of what is checked.
      want.push_back("VT_COMMON:WorkerMalwareScanParamsGet:error - encrypted item too short");
      want.push_back(
          "TVTClusterClient:OutClientRequestHandle:error - Failed to get malware scan "
          "parameterc...");
      continue;
    }
    if (flag == "agent_add" || flag == "agent_remove") {
      // The two flags differ only in the prefix: agent_remove gives "error(0) - Failed", agent_add
      // gives "error - Failed".
      want.push_back(std::string("TVTClusterClient:OutClientRequestHandle:error") +
                     (flag == "agent_remove" ? "(0)" : "") +
                     " - Failed to parse Client Keys agent info params: encrypted item too short");
      continue;
    }
    if (flag == "client_keys_startup_response") {
      want.push_back(
          "TVTClusterClient:OutClientRequestHandle:error - Failed to parse client keys from "
          "master startup check.");
      continue;
    }
    if (flag == "sync_info_timestamp_check" || flag == "sync_info_sca_timestamp_check") {
      // The item is present and is text, so its length is what gets it refused. The helper's line
      // is the only one expected for these two flags.
      want.push_back(std::string("VT_COMMON:") +
                     (flag == "sync_info_timestamp_check" ? "AgentTableTimeStampTransportParamsGet"
                                                          : "AgentSCATimeStampTransportParamsGet") +
                     ":error - item 0 missing, not a text, too long or too short");
      continue;
    }
    if (flag == "agent_row_transfer") {
      want.push_back(
          "TVTClusterClient:OutClientRequestHandle:error - Failed to parse agent row info.");
      continue;
    }
    if (flag == "agent_group_updates") {
      want.push_back(
          "TVTClusterClient:OutClientRequestHandle:error - Failed to parse agent group updates: "
          "vt_common:AgentGroupUpdatesParamsGet:error - encrypted item too short");
      continue;
    }
    if (flag == "update_file_fragment") {
      want.push_back(
          "vt_cluster_client_typedef:OutClientRequestHandle: error - Failed to parse FileFragment "
          "struct.");
      want.push_back("vt_common:FileModeParamsGet:error - item 0 missing, not a text or too short");
      continue;
    }
    if (flag == "master_config_hash_file") {
      want.push_back(
          "TVTClusterClient:OutClientRequestHandle:error - Failed to parse agent configuration "
          "hash file info.");
      continue;
    }
    if (flag == "shared_config_fragment") {
      want.push_back(
          "TVTClusterClient:OutClientRequestHandle:error - Failed to parse shared config "
          "fragment.");
      continue;
    }
    if (flag == "debug") {
      want.push_back("VT_COMMON:DebugModeParamsGet:error - encrypted item too short");
      want.push_back(
          "TVTClusterClient:OutClientRequestHandle:error - Failed to parse debugging mode.");
      continue;
    }
    want.push_back("TVTClusterClient:OutClientRequestHandle:info - No handler built yet for " +
                   flag + ", message dropped");
  }
  for (const char* shown : {"sync_init_keys", "null", "false"})
    want.push_back(std::string(kUnknown) + shown);
  EXPECT_EQ(Handled(), want);
  // None of these messages may make the worker queue a frame for the master.
  EXPECT_EQ(state_->WorkerClientChan.size(), 0u);
}

// A fault ends the receiver and closes the link (it does not stay
// connected but deaf), for every kind of fault: framing, a frame over the
// bound, Base64, JSON.
TEST_F(LinkReceiverTest, FaultsLogTheWorkerLinesAndCloseTheLink) {
  const auto& lines = vt_common::kWorkerLinkReassemblyLines;
  // The chunks are raw text, so they can break the framing. "8:QUJD" followed by "RA==" and a line
  // feed brings nine characters where eight were announced. "4:QUJDRA==" brings eight for four.
  // "4:AB=C" has the right length and fails only in the Base64 decoder, while "[1,2]" decodes and
  // fails as a message. The frame over the bound sends just four characters of text, so it has to
  // be refused by its announced length.
  const struct {
    std::string name;
    std::vector<std::string> chunks;
    std::string line;
  } cases[] = {
      {"length not a number", {"5:QUJD and more"}, std::string(lines.bad_length)},
      {"continuation first", {"QUJDRA=="}, std::string(lines.orphan)},
      {"line feed", {"8:QUJD", "RA==\n"}, std::string(lines.invalid)},
      {"more text than announced", {"4:QUJDRA=="}, std::string(lines.overflow)},
      {"message not base64", {"4:AB=C"}, std::string(lines.invalid)},
      {"message not a JSON object",
       {vt_common::FrameEncode("[1,2]")},
       "TVTClusterClient:OutClientReceiver:error - Failed to unmarshal incoming request"},
      {"frame over the bound",
       {std::to_string(vt_common::kMaxFrameLength + 4) + ":QUJD"},
       std::string(lines.bad_length)},
  };
  for (const auto& c : cases) {
    // The previous case's receiver has already ended, so it cannot write a late line into the
    // cleared log.
    log_.Clear();
    Link& link = Connect();
    for (const auto& chunk : c.chunks) Send(link, chunk);
    ASSERT_TRUE(WaitEnded(link)) << c.name;
    // Exactly one line is expected: the receiver closes the connection after a fault without
    // reporting that close as a further error.
    EXPECT_EQ(Handled(), std::vector<std::string>{c.line}) << c.name;
    ExpectLinkClosed(link, c.name);
  }
}

TEST_F(LinkReceiverTest, TheEndOfTheConnectionIsSilentOnlyForACleanEnd) {
  // Without a read error the test closes the master's end, which the receiver sees as a plain end
  // of stream and does not log. The other two errors are of different kinds, so their message is
  // logged after the receiver's prefix.
  const struct {
    std::string name;
    std::optional<toolchains::Error> read_error;
    std::vector<std::string> want;
  } cases[] = {
      {"master closed", std::nullopt, {}},
      {"cut inside a record",
       toolchains::Error("unexpected EOF", toolchains::ErrorKind::kUnexpectedEof),
       {"TVTClusterClient:OutClientReceiver:error - unexpected EOF"}},
      {"reset",
       toolchains::Error("read tcp a->b: read: connection reset by peer",
                         toolchains::ErrorKind::kPeerGone),
       {"TVTClusterClient:OutClientReceiver:error - read tcp a->b: read: connection reset by "
        "peer"}},
  };
  for (const auto& c : cases) {
    log_.Clear();
    Link& link = Connect();
    if (c.read_error) {
      // The error goes into the link's end, since that is the end the receiver reads from.
      link.pair.b->InjectReadError(*c.read_error);
    } else {
      link.pair.a->Close();
    }
    ASSERT_TRUE(WaitEnded(link)) << c.name;
    EXPECT_EQ(Handled(), c.want) << c.name;
  }
}

TEST_F(LinkReceiverTest, DebugLevelThreeLogsEachFragmentFromTheMaster) {
  state_->SetDebugLevel("3");
  Link& link = Connect();
  const std::string frame = Frame("split", std::nullopt);
  // Seven characters are less than the whole frame, so the first chunk completes no message and
  // leaves only its fragment line.
  Send(link, frame.substr(0, 7));
  Send(link, frame.substr(7));
  // Waiting for the second fragment line is enough, as it is the last one logged. A Sync would
  // send another chunk and add a fragment line of its own.
  ASSERT_TRUE(log_.WaitFor("fragment", 2));
  const std::string fragment =
      "TVTClusterServer:BranchReceiver:fragment - Received fragment from master";
  // The fragment line is logged after the messages of its chunk are handled, so the unknown flag
  // completed by the second chunk comes before that chunk's own line.
  EXPECT_EQ(Handled(),
            (std::vector<std::string>{fragment, std::string(kUnknown) + "split", fragment}));
}

}  // namespace
}  // namespace vt_cluster_client
