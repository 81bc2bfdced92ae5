// One run of the operator tool against a stand-in operator port over real
// TLS on loopback: what stops a run before it connects, what it sends, and
// each way it ends.
#include "vt_interface/vt_interface_net_client/query_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "toolchains/base/base64.hpp"
#include "toolchains/file_tools/temp_dir_for_test.hpp"
#include "vt_cluster_daemon/vt_cluster_server/server_testing.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/frame.hpp"
#include "vt_common/reassembly_lines.hpp"
#include "vt_common/vt_common_typedef/cluster_status.hpp"
#include "vt_common/vt_common_typedef/malware_scan_response.hpp"
#include "vt_interface/vt_interface_net_client/interface_testing.hpp"

namespace vt_interface_net_client {
namespace {

using namespace std::chrono_literals;
using testing::FakeRunner;
using testing::kTestKey;
using testing::NodeStandIn;
using testing::PrintCapture;
using vt_cluster_server::testing::LogCapture;

// What the node got from one frame, comparable in a single EXPECT_EQ.
struct SentRequest {
  std::string flag;
  std::string value;  // the decrypted item
  bool operator==(const SentRequest&) const = default;
};

// Undoes the tool's layers in turn: Base64 text, JSON envelope, then the single item, decrypted
// with the key ProvisionNode wrote.
SentRequest Open(const std::string& b64_message) {
  auto json = toolchains::base64::Decode(b64_message);
  EXPECT_TRUE(json.has_value());
  auto message = vt_common_typedef::UnmarshalInteraction(json.value_or(""));
  EXPECT_TRUE(message.has_value());
  // EXPECT_TRUE does not stop the function, so this guard keeps a bad envelope, or one without
  // exactly one item, from being dereferenced. The empty result then fails the caller's
  // comparison.
  if (!message || !message->interaction.Data || message->interaction.Data->size() != 1) return {};
  auto value = vt_common::ReadEncryptedItem(kTestKey, message->interaction.Data->front());
  EXPECT_TRUE(value.has_value());
  return {message->interaction.Flag, value.value_or("")};
}

// Builds a complete reply frame whose one item is sealed with the key the tool reads from disk, so
// the tool can open it.
std::string Reply(const std::string& flag, const std::string& plaintext) {
  auto item = vt_common::MakeEncryptedItem(kTestKey, plaintext);
  EXPECT_TRUE(item.has_value());
  return vt_cluster_server::testing::Frame(flag, std::vector<std::string>{item.value_or("")});
}

// Gives each test a fresh node root with certificates and key. The log and print captures gather
// lines over all runs of a test, so tests that loop over cases clear them before each run.
class QueryRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.root = dir_.path();
    testing::ProvisionNode(paths_, kTestKey);
  }

  // Runs the whole tool on the test's thread and returns once the run has ended. A nonzero
  // exit_code plays a stopped service. The adjust hook is a plain function pointer, so a lambda
  // passed here cannot capture.
  TVTQueryRun Run(const std::vector<std::string>& args, uint16_t port, int exit_code = 0,
                  void (*adjust)(TVTInterfaceOpts&) = nullptr) {
    // A new runner for each run, so its commands list holds that run's commands alone.
    runner_ = std::make_unique<FakeRunner>(exit_code);
    std::vector<std::string> argv = {"vc-interface"};
    argv.insert(argv.end(), args.begin(), args.end());
    TVTInterfaceOpts opts = testing::FastOpts(paths_.root, port);
    // Applied after FastOpts, so a test can replace one of the short waits.
    if (adjust) adjust(opts);
    return RunQuery(argv, {log_.Fn(), print_.Fn(), runner_->Fn(), chan_term_}, opts);
  }

  // Compares whole lines, so a message with extra text before or after it does not count.
  [[nodiscard]] bool Logged(std::string_view line) const {
    for (const auto& l : log_.Lines()) {
      if (l == line) return true;
    }
    return false;
  }

  toolchains::testing::TempDirForTest dir_;
  vt_constants::TevraPaths paths_;
  LogCapture log_;
  PrintCapture print_;
  std::unique_ptr<FakeRunner> runner_;
  // Shared by all runs of a test; one slot is enough for the single signal a test queues.
  std::shared_ptr<toolchains::BoundedQueue<int>> chan_term_ =
      std::make_shared<toolchains::BoundedQueue<int>>(1);
};

TEST_F(QueryRunTest, ArgumentsAreLoggedInTheirTypedFormOrTheRunEnds) {
  // The first case pins an unusual parse: the c after the closing quote ends up in both the flag
  // ("ac") and the value ("bc"). The unquoted --debug=1 and the empty list both give no arguments.
  const struct {
    std::vector<std::string> args;
    std::string line;  // the parse line the run logs
  } cases[] = {
      {{R"(--a="b"c)"},
       R"(vc-interface:info - []cli_tools.TCliArg{cli_tools.TCliArg{Flag:"ac", Value:"bc"}})"},
      {{R"(--a="x"y")"},
       R"(vc-interface:info - []cli_tools.TCliArg{cli_tools.TCliArg{Flag:"a", Value:"x\"y"}})"},
      {{R"(--debug="2")", R"(--malscan_agent="001:/tmp")"},
       R"(vc-interface:info - []cli_tools.TCliArg{cli_tools.TCliArg{Flag:"debug", Value:"2"}, )"
       R"(cli_tools.TCliArg{Flag:"malscan_agent", Value:"001:/tmp"}})"},
      {{"--debug=1"}, "vc-interface:error - Failed to parse arguments"},
      {{}, "vc-interface:error - Failed to parse arguments"},
  };
  for (const auto& c : cases) {
    log_.Clear();
    // Exit code 3 stops each parsed run at the service check, so port 1 is never dialled.
    const TVTQueryRun run = Run(c.args, 1, /*exit_code=*/3);
    EXPECT_TRUE(Logged(c.line)) << c.line;
    EXPECT_FALSE(run.end.has_value());
    const bool parsed = c.line.starts_with("vc-interface:info");
    EXPECT_EQ(runner_->commands.size(), parsed ? 1u : 0u) << "the service is checked after parsing";
  }
}

TEST_F(QueryRunTest, AStoppedServiceEndsTheRunAndOnlyDebugLevelOneIsTold) {
  // The value must be exactly "1": "1 " with a trailing space is not told. The second case shows
  // that the debug request may stand anywhere in the list.
  const struct {
    std::vector<std::string> args;
    bool told;
  } cases[] = {
      {{R"(--debug="1")"}, true},
      {{R"(--malscan_all="/tmp")", R"(--debug="1")"}, true},
      {{R"(--debug="2")"}, false},
      {{R"(--debug="1 ")"}, false},
      {{R"(--malscan_all="/tmp|/home")"}, false},
  };
  // A listening node, so the final check on Messages shows that nothing was sent, not merely that
  // nothing could be.
  NodeStandIn node(paths_, "");
  for (const auto& c : cases) {
    log_.Clear();
    print_.Clear();
    const TVTQueryRun run = Run(c.args, node.Port(), /*exit_code=*/3);
    EXPECT_FALSE(run.end.has_value());
    // FakeRunner joins the command and its parameters with spaces, hence one string.
    EXPECT_EQ(runner_->commands, std::vector<std::string>{"systemctl is-active vc-cluster"});
    const std::vector<std::string> want_print =
        c.told ? std::vector<std::string>{kServiceBypassLine} : std::vector<std::string>{};
    EXPECT_EQ(print_.Lines(), want_print) << c.args.front();
    EXPECT_EQ(Logged("vc-interface:error - vc-cluster service is not running, bypassing"), c.told);
    EXPECT_EQ(log_.Count("Connection attempt"), 0);
  }
  EXPECT_TRUE(node.Messages().empty());
}

TEST_F(QueryRunTest, AKeyThatCannotBeReadSendsNothingAndTheLogSaysWhy) {
  NodeStandIn node(paths_, "");
  // First failure: no key file at all. The directory made further down takes the same path, so the
  // key then exists but cannot be read, which has an error text of its own.
  std::filesystem::remove(paths_.CommsKey());
  TVTQueryRun run = Run({R"(--debug="2")"}, node.Port());
  EXPECT_TRUE(Logged(
      "vt_interface_net_client:TVTInterfaceNetClient:StartQueryConnection: - Master encryption "
      "key not found..."));

  std::filesystem::create_directory(paths_.CommsKey());  // exists, but is no file
  run = Run({R"(--debug="2")"}, node.Port());
  EXPECT_TRUE(Logged(
      "vt_interface_net_client:TVTInterfaceNetClient:error - Failed to read master communication "
      "key from disk."));
  EXPECT_FALSE(run.end.has_value());
  // The log is not cleared between the two runs, so this covers both of them.
  EXPECT_EQ(log_.Count("Connection attempt"), 0);
  EXPECT_TRUE(node.Messages().empty());
}

TEST_F(QueryRunTest, ArgumentsGoAsFramesInOrderAndAGroupOrAllScanEndsWithoutAReply) {
  NodeStandIn node(paths_, "");
  const auto started = std::chrono::steady_clock::now();
  // The read deadline is 30 s and the check below allows 10 s, so a run that waited for a reply
  // would fail the test.
  TVTQueryRun run = Run({R"(--debug="3")", R"(--malscan_all="/tmp|/home")"}, node.Port(), 0,
                        [](TVTInterfaceOpts& o) { o.ReadTimeout = 30s; });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(run.end, TVTQueryEnd::kScanExit);
  // The run ends once the tool has written its frames, which may be before the node has read them.
  // Allows up to 100 waits of 20 ms, about 2 s.
  for (int i = 0; i < 100 && node.Messages().size() < 2; ++i) std::this_thread::sleep_for(20ms);
  const auto messages = node.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(Open(messages[0]), (SentRequest{"debug", "3"}));
  EXPECT_EQ(Open(messages[1]), (SentRequest{"malscan_all", "/tmp|/home"}));

  EXPECT_TRUE(Logged(
      "TVTInterfaceNetClient:LaunchQuery:info - Launching query with [{debug 3} {malscan_all "
      "/tmp|/home}] arguments."));
  EXPECT_TRUE(Logged("TVTInterfaceNetClient:LaunchQuery:info - Malscan exit triggered."));
  // Holds only if the sender logs its own lines before it raises the end, since the client's
  // threads are still alive at this point.
  EXPECT_EQ(log_.Lines().back(), "vc-interface:info - Query completed.");
  EXPECT_TRUE(Logged("vc-interface:Malscan exit signal received. stopping query."));
  EXPECT_EQ(log_.Count("OutClientReceiver"), 0) << "no receiver for a group or all scan";
  EXPECT_TRUE(print_.Lines().empty());
}

TEST_F(QueryRunTest, TheFirstReplyOrTheEndOfTheConnectionEndsTheRun) {
  const std::string report = vt_common_typedef::MarshalMalwareScanResponse(
      {.ResponseType = "success", .Data = "001\n002"});
  // A complete, valid report frame. The later cases cut it at byte 20 to get an unfinished first
  // piece.
  const std::string whole = Reply("malscan_response", report);
  // Each case ends in kClose, whether the reply is accepted, refused or never comes. The last two
  // differ in what follows the first 20 bytes: the remainder completes the report, while a whole
  // new frame ends the run with the new_message line and prints nothing, although that second
  // frame is valid.
  const struct {
    std::string name;
    std::vector<std::string> reply;
    bool close_after_first;
    std::string line;  // logged by the tool; empty for the printed report
  } cases[] = {
      {"report", {whole}, false, ""},
      {"item not sealed",
       {vt_cluster_server::testing::Frame("malscan_response", std::vector<std::string>{"AAAA"})},
       false,
       "TVTInterfaceNetClient:OutClientRequestHandle:error - Failed to parse malscan_response "
       "from worker node..."},
      {"other flag", {Reply("other", "x")}, false, "Unknown handler flag recieved: other"},
      {"not a frame", {"hello\n"}, false, vt_common::kInterfaceReassemblyLines.invalid.data()},
      {"not an envelope",
       {vt_common::FrameEncode("[1]")},
       false,
       "TVTInterfaceNetClient:OutClientReceiver:error - Failed to unmarshal incoming request"},
      {"closed",
       {},
       true,
       "vt_interface_net_client:OutClientReceiver:info - detected closed connection..."},
      {"report in two pieces", {whole.substr(0, 20), whole.substr(20)}, false, ""},
      {"new frame over an unfinished one",
       {whole.substr(0, 20), whole},
       false,
       vt_common::kInterfaceReassemblyLines.new_message.data()},
  };
  for (const auto& c : cases) {
    log_.Clear();
    print_.Clear();
    NodeStandIn node(paths_, c.reply, c.close_after_first);
    // A scan of one agent waits for its reply, unlike malscan_all. The 30 s deadline keeps a slow
    // machine from turning the expected kClose into kTimeout.
    const TVTQueryRun run = Run({R"(--malscan_agent="001:/tmp")"}, node.Port(), 0,
                                [](TVTInterfaceOpts& o) { o.ReadTimeout = 30s; });
    EXPECT_EQ(run.end, TVTQueryEnd::kClose) << c.name;
    EXPECT_TRUE(Logged("vc-interface:Close signal received. stopping query.")) << c.name;
    // An empty line marks the cases where the report itself must be printed.
    if (c.line.empty()) {
      EXPECT_EQ(
          print_.Lines(),
          std::vector<std::string>{
              R"(vt_common_typedef.TVTMalwareScanResponse{ResponseType:"success", Data:"001\n002"})"});
    } else {
      EXPECT_TRUE(Logged(c.line)) << c.name;
      EXPECT_TRUE(print_.Lines().empty()) << c.name;
    }
  }
}

TEST_F(QueryRunTest, ANodeThatCannotBeReachedOrTrustedIsTriedThreeTimes) {
  toolchains::testing::TempDirForTest other_dir;
  vt_constants::TevraPaths other{.root = other_dir.path()};
  // Generates a separate certificate pair under the other root, so the stranger speaks TLS
  // correctly but does not match the server certificate in paths_.
  testing::ProvisionNode(other, kTestKey);
  NodeStandIn stranger(other, "");  // presents a certificate the tool does not pin
  uint16_t closed_port = 0;
  {
    NodeStandIn gone(paths_, "");
    closed_port = gone.Port();
  }
  // A refused connection and a failed certificate check must look the same to the operator: three
  // attempts, one error line and kTimeout.
  for (const uint16_t port : {closed_port, stranger.Port()}) {
    log_.Clear();
    const TVTQueryRun run = Run({R"(--debug="2")"}, port);
    EXPECT_EQ(run.end, TVTQueryEnd::kTimeout);
    // FastOpts leaves ConnectAttempts at its default of 3 and shortens only the pause between
    // dials.
    EXPECT_EQ(log_.Count("StartQueryConnection: - Connection attempt: "), 3);
    EXPECT_TRUE(
        Logged("vt_interface_net_client:TVTInterfaceNetClient:StartQueryConnection: - Connection "
               "attempt: 2"));
    EXPECT_TRUE(Logged(
        "vt_interface_net_client:TVTInterfaceNetClient:StartQueryConnection:error - Failed to "
        "establish connection to master at: 127.0.0.1:" +
        std::to_string(port)));
    EXPECT_TRUE(Logged("vc-interface:Timeout signal received. stopping query."));
  }
  // The stranger did listen, but no request may reach a node whose certificate was not accepted.
  EXPECT_TRUE(stranger.Messages().empty());
}

TEST_F(QueryRunTest, ATerminationSignalEndsTheWait) {
  // Queued before the run starts: the first poll finds no end and takes the signal, and the next
  // poll returns kTermination.
  ASSERT_TRUE(chan_term_->try_push(SIGTERM));
  const auto started = std::chrono::steady_clock::now();
  // With the usual 20 ms pause, three refused dials could raise kTimeout after about 60 ms, close
  // to the first 50 ms poll. A 30 s pause keeps the connecting thread waiting, so the signal comes
  // first.
  const TVTQueryRun run =
      Run({R"(--debug="2")"}, 1, 0, [](TVTInterfaceOpts& o) { o.AttemptPause = 30s; });
  EXPECT_EQ(run.end, TVTQueryEnd::kTermination);
  // Shows that the run returns without sitting out the pause.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(Logged("vc-interface:Termination signal received. Shutting stopping query."));
  EXPECT_EQ(log_.Lines().back(), "vc-interface:info - Query completed.");
}

TEST(StatusRequestFormTest, OnlyTheTwoBareFormsAreStatusRequests) {
  using Argv = std::vector<std::string>;
  // false and nullopt are different answers here: a status request without JSON, and no status
  // request at all. A repeated flag or one extra argument is enough to make it none.
  const struct {
    Argv argv;
    std::optional<bool> want;  // JSON asked for
  } cases[] = {
      {{"vc-interface", "--status"}, false},
      {{"vc-interface", "--status", "--json"}, true},
      {{"vc-interface", "--json", "--status"}, true},
      {{"vc-interface", R"(--status="x")"}, std::nullopt},  // a request named "status"
      {{"vc-interface", "--json"}, std::nullopt},
      {{"vc-interface", "--status", "--status"}, std::nullopt},
      {{"vc-interface", "--status", "--json", R"(--debug="1")"}, std::nullopt},
      {{"vc-interface"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusRequestForm(c.argv), c.want) << c.argv.back();
}

TEST_F(QueryRunTest, AStatusRunPrintsTheReplyOrOneLineSayingWhyThereIsNone) {
  const vt_common_typedef::TVTClusterStatus status{
      .Role = "master",
      .Workers = {{.Address = "198.18.0.181",
                   .Connected = true,
                   .ConnectedSince = "2026-12-16T10:00:00Z"}}};
  const std::string reply =
      Reply("cluster_status_response", vt_common_typedef::MarshalClusterStatus(status));
  // One worker more than a reply may carry. It is well sealed and well formed, so only the limit
  // can make the tool refuse it.
  vt_common_typedef::TVTClusterStatus crowded{.Role = "master", .Workers = {}};
  crowded.Workers.resize(vt_common_typedef::kMaxStatusReplyWorkers + 1);
  // Only the start is compared, as the text after it depends on the cause.
  const std::string unreadable = "vc-interface: the node's status reply could not be read: ";
  const struct {
    std::string name;
    std::vector<std::string> reply;
    bool close_after_first;
    std::vector<std::string> args;
    std::string printed;  // the one line printed, or its start for unreadable replies
  } cases[] = {
      {"lines", {reply}, false, {"--status"}, vt_common_typedef::StatusLines(status)[0]},
      {"JSON", {reply}, false, {"--status", "--json"}, MarshalClusterStatus(status, 2)},
      {"item not sealed",
       {vt_cluster_server::testing::Frame("cluster_status_response",
                                          std::vector<std::string>{"AAAA"})},
       false,
       {"--status"},
       unreadable},
      {"too many workers",
       {Reply("cluster_status_response", MarshalClusterStatus(crowded))},
       false,
       {"--status"},
       unreadable},
      {"closed without a reply", {}, true, {"--status"}, kStatusClosedLine},
  };
  // A refused reply and a closed connection also end in kClose, so the printed line is what tells
  // the cases apart.
  for (const auto& c : cases) {
    print_.Clear();
    NodeStandIn node(paths_, c.reply, c.close_after_first);
    const TVTQueryRun run = Run(c.args, node.Port());
    EXPECT_EQ(run.end, TVTQueryEnd::kClose) << c.name;
    const auto printed = print_.Lines();
    // Exactly one print call: after the reply handler has printed the status or its complaint,
    // RunStatus must not add a reason of its own.
    ASSERT_EQ(printed.size(), 1u) << c.name;
    EXPECT_TRUE(printed[0].starts_with(c.printed)) << c.name << ": " << printed[0];
    ASSERT_EQ(node.Messages().size(), 1u) << c.name;
    EXPECT_EQ(Open(node.Messages()[0]), (SentRequest{"cluster_status", "status"})) << c.name;
  }
}

TEST_F(QueryRunTest, AStatusRunWithoutServiceOrNodeSaysSo) {
  // Reachable all along, so the empty Messages below shows that the service check came before any
  // dial.
  NodeStandIn node(paths_, "");
  (void)Run({"--status"}, node.Port(), /*exit_code=*/3);
  EXPECT_EQ(print_.Lines(), std::vector<std::string>{kStatusServiceDownLine});
  EXPECT_TRUE(node.Messages().empty());

  print_.Clear();
  uint16_t closed_port = 0;
  {
    // Frees its port at the end of the block, leaving the tool nothing to connect to.
    NodeStandIn gone(paths_, "");
    closed_port = gone.Port();
  }
  const TVTQueryRun run = Run({"--status"}, closed_port);
  EXPECT_EQ(run.end, TVTQueryEnd::kTimeout);
  // The end is kTimeout, as for a missing reply; the absent connection is what selects this line
  // instead of kStatusNoReplyLine.
  EXPECT_EQ(print_.Lines(), std::vector<std::string>{kStatusNoConnectionLine});
}

}  // namespace
}  // namespace vt_interface_net_client
