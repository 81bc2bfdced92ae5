// The cluster port's receiving loop and dispatcher over in-memory
// connections: what each kind of message and each framing fault logs, and
// that the listener keeps serving.
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <map>
#include <thread>

#include "toolchains/base/base64.hpp"
#include "toolchains/file_tools/temp_dir_for_test.hpp"
#include "toolchains/net_tools/mem_conn.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_cluster_daemon/vt_cluster_server/server_testing.hpp"
#include "vt_common/reassembly_lines.hpp"

namespace vt_cluster_server {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
namespace net = toolchains::net;

// The dispatcher puts the flag straight after the colon, so tests append the flag's text to get
// the whole line.
constexpr const char* kUnknown =
    "TVTClusterServer:BranchRequestHandle:error - Unknown handler flag detected:";
constexpr const char* kPeer = "127.0.0.1:40000";

std::string Unbuilt(std::string_view flag) {
  return "TVTClusterServer:BranchRequestHandle:info - No handler built yet for " +
         std::string(flag) + ", message dropped";
}

// Frames the text as it stands, so a test can send broken Base64 or a body that is not JSON. The
// length counts the Base64 characters, not the decoded bytes: "QUJD" becomes "4:QUJD".
std::string RawFrame(std::string_view b64) {
  return std::to_string(b64.size()) + ":" + std::string(b64);
}

class BranchReceiverTest : public ::testing::Test {
 protected:
  // One connection under test: the test holds pair.a, the server's loop reads pair.b. The thread
  // is declared last so that it is destroyed, and thereby joined, before the flag and the
  // connection it uses.
  struct Peer {
    net::MemConnPair pair;
    std::atomic<bool> ended{false};
    std::jthread receiver;
  };

  // Each test calls one of the Start overloads before Connect, since the receiver threads use
  // server_. The state is made first because the server is built on it.
  void Start(const std::string& node_type) {
    state_ = testing::MakeState(dir_.path(), node_type, log_.Fn(), std::string(32, 'k'));
    server_ = TVTClusterServer::WithoutListenersForTest(log_.Fn(), *state_);
  }
  // The same with a chosen idle limit, which has to be in the options before the server is
  // constructed from them.
  void Start(const std::string& node_type, std::chrono::milliseconds idle) {
    state_ = testing::MakeState(dir_.path(), node_type, log_.Fn(), std::string(32, 'k'));
    auto opts = TVTClusterServerOpts::ForPaths(state_->Paths);
    opts.ClusterIdleTimeout = idle;
    server_ = TVTClusterServer::WithoutListenersForTest(log_.Fn(), *state_, opts);
  }

  // Connect runs BranchClientReceiver directly and so bypasses ServeBranchClient, which normally
  // makes the registry entry. Tests that look at the registry add the entry here, under the same
  // mutex.
  void Register(const std::string& ip, ConnPtr conn) {
    toolchains::MutexLock lock(&state_->WorkerClientMux);
    state_->WorkerClients[ip] = std::move(conn);
  }
  ConnPtr Registered(const std::string& ip) {
    toolchains::MutexLock lock(&state_->WorkerClientMux);
    auto it = state_->WorkerClients.find(ip);
    return it == state_->WorkerClients.end() ? nullptr : it->second;
  }

  // A new peer whose server end runs the receiving loop; the test writes to
  // peer.pair.a.
  Peer& Connect(const std::string& addr = kPeer) {
    // The thread keeps a reference to this element, which stays valid because a std::list does not
    // move its elements when it grows.
    Peer& peer = peers_.emplace_back();
    // The server's end sees addr as its remote address, so the choice decides both the address in
    // the log lines and whether the peer counts as loopback for the idle limit.
    peer.pair = net::MakeMemConnPair(addr, "127.0.0.1:31000");
    peer.receiver = std::jthread([this, &peer](std::stop_token st) {
      server_->BranchClientReceiver(st, peer.pair.b);
      // Set only after the receiver has returned, and therefore after DropConn. A test that saw
      // `ended` can check the registry and the closed connection without further waiting.
      peer.ended = true;
    });
    return peer;
  }

  static void Send(Peer& peer, std::string_view chunk) {
    ASSERT_TRUE(peer.pair.a->Write(chunk, {}));
  }

  // Sends a message with an unknown flag and waits for its line: every
  // message sent before it has been handled by then.
  void Sync(Peer& peer) {
    // The counter gives each probe its own flag, so the wait cannot be satisfied by the line of an
    // earlier Sync.
    const std::string flag = "probe" + std::to_string(++probes_);
    Send(peer, Frame(flag, std::nullopt));
    ASSERT_TRUE(log_.WaitFor(kUnknown + flag));
  }

  // Polls up to 500 times at 10 ms, about five seconds, and returns false if the loop is still
  // running then, so a hang becomes a failed assertion.
  static bool WaitEnded(const Peer& peer) {
    for (int i = 0; i < 500 && !peer.ended; ++i) std::this_thread::sleep_for(10ms);
    return peer.ended;
  }

  // The lines of handled messages, without the start lines and probes.
  [[nodiscard]] std::vector<std::string> Handled() const {
    std::vector<std::string> out;
    for (auto& line : log_.Lines()) {
      if (line.find("Initializing...") != std::string::npos) continue;
      if (line.find(std::string(kUnknown) + "probe") == 0) continue;
      out.push_back(line);
    }
    return out;
  }

  // Closing both ends lets a loop that waits for data finish; clearing the list then stops and
  // joins the threads. This must happen while server_, state_ and log_ still exist, because the
  // loops use them.
  void TearDown() override {
    for (auto& peer : peers_) {
      peer.pair.a->Close();
      peer.pair.b->Close();
    }
    peers_.clear();
  }

  // Members are destroyed in reverse order, so the server goes before the state it was built on,
  // and the state before the log and the directory it was given. Keep this order when adding
  // members.
  toolchains::testing::TempDirForTest dir_;
  testing::LogCapture log_;
  std::unique_ptr<vt_cluster_state::TVTClusterState> state_;
  std::unique_ptr<TVTClusterServer> server_;
  std::list<Peer> peers_;
  int probes_ = 0;
};

TEST_F(BranchReceiverTest, MasterRoutesTheCatalogueInArrivalOrderAndNamesUnknownFlags) {
  Start("master");
  Peer& peer = Connect();
  // These flags do have handlers, whatever the list's name says. Each is sent with the plain text
  // "item", and the lines expected in return are in the `built` table below.
  const std::vector<std::string> unbuilt = {"sync_integrity_file",
                                            "crc_fragment_req",
                                            "agent_add",
                                            "agent_remove",
                                            "client_keys_check",
                                            "request_master_client_keys",
                                            "global_agent_info_sync_to_master",
                                            "agent_row_info",
                                            "shared_config_file_request"};
  Send(peer, Frame("sync_init_keys", std::nullopt));
  Send(peer, Frame("sync_init_keys_ready", std::nullopt));
  for (const auto& flag : unbuilt) Send(peer, Frame(flag, std::vector<std::string>{"item"}));
  Send(peer, Frame("no_such_flag", std::nullopt));
  // The next three messages have no flag, a number as flag and an object as flag. None can match
  // the catalogue, so all take the unknown-flag path.
  Send(peer, vt_common::FrameEncode(R"({"data":null})"));
  Send(peer, vt_common::FrameEncode(R"({"flag":7,"data":null})"));
  Send(peer, vt_common::FrameEncode(R"({"flag":{"k":"v"}})"));
  Sync(peer);

  // The first two lines belong to sync_init_keys, which is recognised and then refused for its
  // null data. The third belongs to sync_init_keys_ready, which finds no exchange begun for this
  // peer.
  std::vector<std::string> want = {
      "TVTClusterServer:BranchClientMasterKeySync: Key sync request detected",
      "TVTClusterServer:BranchClientMasterKeySync:error - Failed to cast data to string.",
      "TVTClusterServer:BranchClientMasterKeySyncTwo:info - No key exchange in progress with "
      "127.0.0.1:40000, request ignored"};
  // "item" is no encrypted item: the built handlers refuse it with their
  // lines; the key list request carries no item and is answered on the
  // connection itself.
  const std::string short_item = "encrypted item too short";
  const std::string short_reader_item = "item 0 missing, not a text or too short";
  const std::map<std::string, std::vector<std::string>> built = {
      {"agent_add",
       {"TVTClusterServer:BranchRequestHandle:error - Failed to parse Client Keys agent info "
        "params: " +
        short_item}},
      {"agent_remove",
       {"TVTClusterServer:BranchRequestHandle:error - Failed to parse Client Keys agent info "
        "params: " +
        short_item}},
      {"client_keys_check", {"vt_common:ClientKeysStartupParamsGet:error - " + short_item}},
      {"request_master_client_keys", {}},
      {"sync_integrity_file",
       {"TVTClusterServer:BranchRequestHandle:error - Failed to parse integrity list params: "
        "vt_common:IntegrityHashParamsGet:error - " +
        short_reader_item}},
      {"crc_fragment_req",
       {"TVTClusterServer:BranchRequestHandle:error - Failed to parse CRC Fragment params: "
        "vt_common:CRCFragmentParamsGet:error - " +
        short_reader_item}},
      {"shared_config_file_request",
       {"TVTClusterServer:BranchRequestHandle:error - Failed to parse shared config request.",
        "VT_COMMON:SharedConfigRequestParamsGet:error - " + short_reader_item}},
      {"global_agent_info_sync_to_master",
       {"VT_COMMON:AgentInfoSyncParamsGet:error - Failed to decode base64 data."}},
      {"agent_row_info",
       {"TVTClusterServer:BranchRequestHandle:error - Failed to parse agent row info."}},
  };
  // Walks the list in sending order rather than the map, whose keys are sorted, because the log is
  // compared line by line in order of arrival.
  for (const auto& flag : unbuilt) {
    if (auto it = built.find(flag); it != built.end()) {
      want.insert(want.end(), it->second.begin(), it->second.end());
    } else {
      want.push_back(Unbuilt(flag));
    }
  }
  // A missing flag is shown as null, and a flag that is not text appears as its JSON.
  for (const char* shown : {"no_such_flag", "null", "7", R"({"k":"v"})"}) {
    want.push_back(std::string(kUnknown) + shown);
  }
  EXPECT_EQ(Handled(), want);
  EXPECT_EQ(state_->WriteChan.size(), 0u) << "nothing is answered";
}

TEST_F(BranchReceiverTest, WorkerDropsMasterOnlyFlagsSilentlyAndQueuesAlertsUnchanged) {
  Start("worker");
  Peer& peer = Connect();
  // The catalogue marks these five as master-only, so on a worker the dispatcher returns before it
  // calls a handler or logs anything.
  for (const char* flag :
       {"malscan_all", "malscan_group", "malscan_agent", "malscan_response", "debug"}) {
    Send(peer, Frame(flag, std::vector<std::string>{"sealed"}));
  }
  Send(peer, Frame("alert_data", std::vector<std::string>{"c2VhbGVkIGFsZXJ0"}));
  // Data that is no list, an empty list and a list holding a number each fail the check that item
  // 0 is a text. Each costs one log line and queues nothing.
  Send(peer, vt_common::FrameEncode(R"({"flag":"alert_data","data":5})"));
  Send(peer, vt_common::FrameEncode(R"({"flag":"alert_data","data":[]})"));
  Send(peer, vt_common::FrameEncode(R"({"flag":"alert_data","data":[1]})"));
  // A worker only checks that the item is text and does not open it, so this plain word is queued
  // like a sealed alert. Coming after the refused messages, it also shows that they did not stop
  // the loop.
  Send(peer, Frame("alert_data", std::vector<std::string>{"second"}));
  Sync(peer);

  const std::string bad =
      "TVTClusterServer:BranchRequestHandle:error - Failed to get alert parameter data.";
  EXPECT_EQ(Handled(), (std::vector<std::string>{bad, bad, bad}));
  EXPECT_EQ(state_->AlertQueueChan.try_pop(), "c2VhbGVkIGFsZXJ0");
  EXPECT_EQ(state_->AlertQueueChan.try_pop(), "second");
  EXPECT_EQ(state_->AlertQueueChan.try_pop(), std::nullopt);
}

TEST_F(BranchReceiverTest, FramingFaultsLogTheirLineAndEndOnlyThatConnection) {
  const auto& lines = vt_common::kListenerReassemblyLines;
  // In the orphan case the text has no length prefix and no message is under way. The line feed
  // case needs two writes: four of eight announced characters, then the other four with a line
  // feed. In the overflow case eight characters follow an announced length of 4.
  const struct {
    std::string name;
    std::vector<std::string> chunks;
    std::string_view line;
  } cases[] = {
      {"length not a number", {"5:QUJD and more"}, lines.bad_length},
      {"continuation first", {"QUJDRA=="}, lines.orphan},
      {"line feed in a continuation", {"8:QUJD", "RA==\n"}, lines.invalid},
      {"more text than announced", {"4:QUJDRA=="}, lines.overflow},
  };
  Start("master");
  for (const auto& c : cases) {
    // The log is shared by all cases, so it is emptied before the peer connects; otherwise the
    // comparison below would include lines from earlier cases.
    log_.Clear();
    Peer& bad = Connect();
    for (const auto& chunk : c.chunks) Send(bad, chunk);
    ASSERT_TRUE(WaitEnded(bad)) << c.name;
    // The fault's own line is the only one: the receiver adds a line about the end of the
    // connection only for a failed read or an idle peer.
    EXPECT_EQ(Handled(), std::vector<std::string>{std::string(c.line)}) << c.name;
    Peer& good = Connect("127.0.0.2:40001");
    Sync(good);
  }
}

TEST_F(BranchReceiverTest, UndecodableMessagesAreLoggedAndTheConnectionGoesOn) {
  Start("master");
  Peer& peer = Connect();
  // Base64 with a stray last character: the bytes before it still dispatch.
  std::string json = R"({"flag":"partly_decoded","data":null})";
  while (json.size() % 3 != 0) json += ' ';
  // Padding the JSON to a multiple of three bytes gives Base64 without "=", so the added A is a
  // lone character after complete groups. RawFrame counts it in the length, which keeps the
  // framing valid and leaves the fault to the decoder.
  Send(peer, RawFrame(toolchains::base64::Encode(json) + "A"));
  Send(peer, RawFrame(toolchains::base64::Encode("not json")));
  // A frame start while a message is incomplete drops the old fragments.
  Send(peer, "400:QUJD");
  // The message before announced 400 characters and delivered four, so it is still incomplete when
  // this frame starts.
  Send(peer, Frame("after_drop", std::nullopt));
  Sync(peer);

  const auto got = Handled();
  // Each of the three situations gives two lines. The count is asserted because the checks below
  // index into the list.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], "TVTClusterServer:BranchRequestHandle:error - Failed to decode base64 data");
  EXPECT_EQ(got[1], std::string(kUnknown) + "partly_decoded");
  // Searching backwards from position 0 tests for a prefix; the rest of the line is the parser's
  // own message, which is not pinned here.
  EXPECT_EQ(
      got[2].rfind(
          "TVTClusterServer:BranchRequestHandle:error - Failed to unmarshal incoming data: ", 0),
      0u)
      << got[2];
  EXPECT_EQ(got[3], "not json");
  EXPECT_EQ(got[4], vt_common::kListenerReassemblyLines.new_message);
  EXPECT_EQ(got[5], std::string(kUnknown) + "after_drop");
}

TEST_F(BranchReceiverTest, DebugLevelThreeLogsEveryFragmentAfterItIsHandled) {
  Start("master");
  state_->SetDebugLevel("3");
  Peer& peer = Connect();
  const std::string frame = Frame("split", std::nullopt);
  // The first ten characters are not yet a whole frame, so this chunk logs only its fragment line.
  // The second chunk completes the message, whose line comes before that chunk's fragment line.
  Send(peer, frame.substr(0, 10));
  Send(peer, frame.substr(10));
  ASSERT_TRUE(log_.WaitFor(std::string(kUnknown) + "split"));
  // The second fragment line is written after the handler's line, so waiting for the flag alone
  // could read the log too early.
  ASSERT_TRUE(log_.WaitFor("fragment", 2));
  const std::string fragment =
      "TVTClusterServer:BranchReceiver:fragment - Received fragment from 127.0.0.1:40000";
  EXPECT_EQ(Handled(),
            (std::vector<std::string>{fragment, std::string(kUnknown) + "split", fragment}));
}

TEST_F(BranchReceiverTest, TheEndOfAConnectionIsLoggedByItsCause) {
  // LogBranchReadEnd chooses the line by the error's kind, not its text. A peer that is gone logs
  // nothing, hence the empty list for the reset; an error of no special kind is logged with its
  // message.
  const struct {
    std::string name;
    std::optional<toolchains::Error> read_error;  // none: the peer closes
    std::vector<std::string> want;
  } cases[] = {
      {"peer closed",
       std::nullopt,
       {"TVTClusterServer:BranchClientReceiver:info Connection lost to client: 127.0.0.1:40000"}},
      {"cut inside a record",
       toolchains::Error("unexpected EOF", toolchains::ErrorKind::kUnexpectedEof),
       {"TVTClusterServer:BranchClientReceiver:info Unexpected EOF, Connection to client lost: "
        "127.0.0.1:40000"}},
      {"reset",
       toolchains::Error(
           "read tcp 127.0.0.1:31000->127.0.0.1:40000: read: connection reset by peer",
           toolchains::ErrorKind::kPeerGone),
       {}},
      {"other",
       toolchains::Error("tls: decryption failed or bad record mac"),
       {"TVTClusterServer:BranchClientReceiver:error - tls: decryption failed or bad record mac"}},
  };
  Start("master");
  for (const auto& c : cases) {
    log_.Clear();
    Peer& peer = Connect();
    if (c.read_error) {
      // The error is injected at the server's end, where the loop reads. In the other branch,
      // closing the test's end makes that same read report the end of the stream.
      peer.pair.b->InjectReadError(*c.read_error);
    } else {
      peer.pair.a->Close();
    }
    ASSERT_TRUE(WaitEnded(peer)) << c.name;
    EXPECT_EQ(Handled(), c.want) << c.name;
  }
}

TEST_F(BranchReceiverTest, APeerThatEndsIsClosedAndUnregisteredAtOnceUnlessReplaced) {
  Start("master");
  Peer& gone = Connect("198.18.0.5:40000");
  // The registry is keyed by address without port, and the entry must hold the server's end, since
  // removal depends on the entry still holding the connection that ended.
  Register("198.18.0.5", gone.pair.b);
  gone.pair.a->Close();
  ASSERT_TRUE(WaitEnded(gone));
  EXPECT_EQ(Registered("198.18.0.5"), nullptr);
  auto write = gone.pair.b->Write("x", {});
  ASSERT_FALSE(write.has_value());
  EXPECT_TRUE(write.error().Is(toolchains::ErrorKind::kClosed)) << "closed here, not left open";

  // A framing fault ends the connection the same way; a newer connection
  // from the same address keeps its entry.
  Peer& old = Connect("198.18.0.6:40000");
  // Another port on the same address shares the registry key, so this entry stands for a peer that
  // reconnected before its old connection ended.
  const auto newer = net::MakeMemConnPair("198.18.0.6:40001");
  Register("198.18.0.6", newer.b);
  Send(old, "hello\n");
  ASSERT_TRUE(WaitEnded(old));
  EXPECT_EQ(Registered("198.18.0.6"), newer.b);
  EXPECT_FALSE(old.pair.b->Write("x", {}).has_value());
}

TEST_F(BranchReceiverTest, ARemotePeerSilentPastTheIdleLimitIsClosedALocalOneStays) {
  Start("master", 300ms);
  Peer& local = Connect("127.0.0.1:40000");
  // This address does not start with "127.", so the receiver applies the idle limit to it; for the
  // local peer above the limit stays unset.
  Peer& remote = Connect("198.18.0.7:40000");
  Register("198.18.0.7", remote.pair.b);
  Send(remote, Frame("early", std::nullopt));  // data restarts the idle clock
  ASSERT_TRUE(WaitEnded(remote));
  EXPECT_EQ(Registered("198.18.0.7"), nullptr);
  EXPECT_TRUE(log_.WaitFor(
      "TVTClusterServer:BranchClientReceiver:info - Nothing received from 198.18.0.7:40000 for "
      "300ms; closing the connection"));
  // The local peer connected first and has sent nothing, so it has been silent longer than the
  // remote one that was just closed. The Sync that follows shows its loop still handles messages.
  EXPECT_FALSE(local.ended) << "a loopback peer is not held to the idle limit";
  Sync(local);
}

}  // namespace
}  // namespace vt_cluster_server
