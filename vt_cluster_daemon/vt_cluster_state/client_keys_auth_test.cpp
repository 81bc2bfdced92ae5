// UpdateClientKeys and UpdateClientKeysBulk against the running registration
// daemon stand-in. Every test's log lines, error texts and the stand-in's
// own log are searched for the agent keys used: none may appear.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "testbed/authd_standin/authd_standin.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_common/vt_constants/manager_patterns.hpp"

namespace vt_cluster_state {
namespace {

using namespace std::chrono_literals;
using Behaviour = testbed::AuthdStandin::Behaviour;

// Agent keys as the manager makes them: 64 hexadecimal digits.
const std::string kKeys[] = {
    "0f5e2a9c4b7d1e3f6a8c0b2d4e6f8a1c3e5b7d9f0a2c4e6b8d1f3a5c7e9b0d2f",
    "a3c5e7b9d1f2a4c6e8b0d3f5a7c9e1b2d4f6a8c0e3b5d7f9a1c2e4b6d8f0a3c5",
    "7e9a1c3e5b7d9f2a4c6e8b0d1f3a5c7e9b2d4f6a8c0e1b3d5f7a9c2e4b6d8f0a",
    "c2e4b6d8f0a3c5e7b9d1f2a4c6e8b0d3f5a7c9e1b2d4f6a8c0e3b5d7f9a1c2e4",
};

// Builds a line in the layout of client.keys. The key is given as an index into kKeys, so each key
// used this way is one that TearDown searches for.
std::string Entry(std::string_view id, std::string_view name, std::string_view ip, int key) {
  return std::string(id) + " " + std::string(name) + " " + std::string(ip) + " " + kKeys[key];
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ClientKeysAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/vt_auth_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    paths_.root = tmpl;
    std::filesystem::create_directories(paths_.root + "/etc");
    std::filesystem::create_directories(paths_.root + "/queue/sockets");
    state_ = std::make_unique<TVTClusterState>(
        [this](int id, std::string_view text) {
          // The operations under test log with id 0 only; any other id fails the test that caused
          // it.
          EXPECT_EQ(id, 0);
          Record(text);
        },
        paths_);
    StartStandin();
  }

  void TearDown() override {
    standin_.reset();
    std::lock_guard lock(texts_mu_);
    for (const std::string& text : texts_) {
      for (const std::string& key : kKeys) {
        EXPECT_EQ(text.find(key), std::string::npos) << "agent key in: " << text;
      }
    }
    std::filesystem::remove_all(paths_.root);
  }

  void StartStandin() {
    standin_.reset();
    auto s = testbed::AuthdStandin::Start(paths_.AuthSocket(), paths_.ClientKeys(),
                                          [this](int, std::string_view t) { Record(t); });
    ASSERT_TRUE(s) << s.error().message();
    standin_ = std::move(*s);
  }

  void Record(std::string_view text) {
    std::lock_guard lock(texts_mu_);
    texts_.emplace_back(text);
  }

  void SetTimeouts(std::chrono::milliseconds write, std::chrono::milliseconds read) {
    // The limits are changed under the same mutex that Update and Bulk hold while the operations
    // read them.
    toolchains::MutexLock lock(&state_->ClientKeysMux);
    state_->AuthdTimeouts = {.Write = write, .Read = read};
  }

  toolchains::Status Update(std::string_view entry, std::string_view op) {
    toolchains::MutexLock lock(&state_->ClientKeysMux);
    auto status = state_->UpdateClientKeys(entry, op);
    // Recorded error texts begin with "TVTClusterState:" as well, so StateLog returns them along
    // with the real log lines.
    if (!status) Record(status.error().message());
    return status;
  }

  TVTClientKeysBulkResult Bulk(const std::vector<std::string>& entries, std::string_view op) {
    toolchains::MutexLock lock(&state_->ClientKeysMux);
    auto result = state_->UpdateClientKeysBulk(entries, op);
    for (const auto& e : result.Errors) Record(e.message());
    return result;
  }

  std::vector<std::string> StateLog() {
    std::lock_guard lock(texts_mu_);
    std::vector<std::string> lines;
    for (const auto& t : texts_) {
      if (t.starts_with("TVTClusterState:")) lines.push_back(t);
    }
    return lines;
  }

  std::vector<std::string> Messages(const TVTClientKeysBulkResult& r) {
    std::vector<std::string> out;
    for (const auto& e : r.Errors) out.push_back(e.message());
    return out;
  }

  std::string KeysFile() { return ReadFile(paths_.ClientKeys()); }
  void WriteKeysFile(const std::string& content) { std::ofstream(paths_.ClientKeys()) << content; }

  vt_constants::TevraPaths paths_;
  std::unique_ptr<TVTClusterState> state_;
  std::unique_ptr<testbed::AuthdStandin> standin_;
  std::mutex texts_mu_;
  std::vector<std::string> texts_;  // every log line and error text of the test
};

// RE2 does not throw on a bad pattern but leaves ok() false, so equal pattern text alone would not
// show that the patterns compiled.
TEST_F(ClientKeysAuthTest, StateCompilesTheSharedPatterns) {
  EXPECT_EQ(state_->ReClientKeys.pattern(), vt_constants::kClientKeysPattern);
  EXPECT_EQ(state_->ReAuthError.pattern(), vt_constants::kAuthErrorPattern);
  EXPECT_TRUE(state_->ReClientKeys.ok());
  EXPECT_TRUE(state_->ReAuthError.ok());
}

TEST_F(ClientKeysAuthTest, AddThenRemoveChangeTheKeyFileAndLogNothing) {
  // The manager line is there to show that add appends behind existing lines and that remove takes
  // out only the entry named.
  WriteKeysFile(Entry("000", "manager", "any", 3) + "\n");
  ASSERT_TRUE(Update(Entry("001", "web1", "10.0.0.1", 0), "add"));
  EXPECT_EQ(KeysFile(),
            Entry("000", "manager", "any", 3) + "\n" + Entry("001", "web1", "10.0.0.1", 0) + "\n");
  ASSERT_TRUE(Update(Entry("001", "web1", "10.0.0.1", 0), "remove"));
  EXPECT_EQ(KeysFile(), Entry("000", "manager", "any", 3) + "\n");
  EXPECT_TRUE(StateLog().empty());
}

TEST_F(ClientKeysAuthTest, RequestIsOneFrameOfCompactJsonWithMembersInOrder) {
  // Frees the socket path for a plain listener, which can see the raw bytes of the request.
  standin_.reset();
  auto listener = toolchains::net::UnixListener::Listen(paths_.AuthSocket());
  ASSERT_TRUE(listener);
  std::string received;
  // Plays the daemon for one connection. It has to answer, since Update waits for a reply until
  // its read limit.
  std::jthread daemon([&] {
    auto conn = (*listener)->Accept();
    ASSERT_TRUE(conn);
    char buf[4096];
    auto n = (*conn)->Read(buf, toolchains::net::Deadline::After(5s));
    ASSERT_TRUE(n);
    received.assign(buf, *n);
    ASSERT_TRUE((*conn)->WriteAll(R"({"error":0})"));
  });
  // The name holds a blank and quotes to show that it is parsed as one field and escaped in the
  // JSON. The ID keeps its leading zero because it is sent as a string.
  ASSERT_TRUE(Update("012 web \"1\" any " + kKeys[1], "remove"));
  // received is written by the other thread; joining it first makes the reads below well ordered.
  daemon.join();
  const std::string json = R"({"arguments":{"id":"012","ip":"any","key":")" + kKeys[1] +
                           R"(","name":"web \"1\""},"function":"remove"})";
  ASSERT_EQ(received.size(), 4 + json.size()) << "header and JSON not in one write";
  // The JSON is 149 bytes long, so the length fits in the first header byte (0x95) and the other
  // three are zero.
  EXPECT_EQ(received.substr(0, 4), std::string({static_cast<char>(json.size()), 0, 0, 0}));
  EXPECT_EQ(received.substr(4), json);
}

// The pattern also matches behind other text. Each field is the line with the match replaced by
// one group, so a leading "x " ends up in all four fields, as the last case shows.
TEST_F(ClientKeysAuthTest, AddressFormsAndPrefixedEntriesReachTheDaemonAsFields) {
  struct Case {
    std::string entry;
    testbed::AuthdStandin::Request want;
  } cases[] = {
      {Entry("001", "one", "1.2.3.4", 0), {"add", "001", "1.2.3.4", kKeys[0], "one"}},
      {Entry("002", "two", "12.34.56.78", 1), {"add", "002", "12.34.56.78", kKeys[1], "two"}},
      {Entry("003", "three", "192.168.100.200", 2),
       {"add", "003", "192.168.100.200", kKeys[2], "three"}},
      {Entry("004", "any-host", "any", 3), {"add", "004", "any", kKeys[3], "any-host"}},
      // The daemon refuses this ID ("x 005"); the refusal still counts as done.
      {"x " + Entry("005", "five", "any", 0), {"add", "x 005", "x any", "x " + kKeys[0], "x five"}},
  };
  for (const Case& c : cases) ASSERT_TRUE(Update(c.entry, "add")) << c.want.id;
  const auto got = standin_->RequestsForTest();
  // The sizes must agree before the loop, which pairs request i with case i; the updates run one
  // after another, so the order is fixed.
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].function, cases[i].want.function);
    EXPECT_EQ(got[i].id, cases[i].want.id);
    EXPECT_EQ(got[i].ip, cases[i].want.ip);
    EXPECT_EQ(got[i].key, cases[i].want.key);
    EXPECT_EQ(got[i].name, cases[i].want.name);
  }
  EXPECT_EQ(KeysFile(), cases[0].entry + "\n" + cases[1].entry + "\n" + cases[2].entry + "\n" +
                            cases[3].entry + "\n");
  EXPECT_EQ(
      StateLog(),
      std::vector<std::string>{
          R"(TVTClusterState:UpdateClientKeys:info - {"error":1,"message":"Invalid agent ID"})"});
}

TEST_F(ClientKeysAuthTest, DuplicateAddIsLoggedWithTheReplyAndStillSucceeds) {
  WriteKeysFile(Entry("001", "web1", "10.0.0.1", 0) + "\n");
  // This add repeats the ID under a new name, the next repeats the name under a new ID. They draw
  // codes 2 and 3, and the key file stays as it was.
  ASSERT_TRUE(Update(Entry("001", "web1-again", "10.0.0.9", 1), "add"));
  ASSERT_TRUE(Update(Entry("002", "web1", "10.0.0.2", 2), "add"));
  EXPECT_EQ(KeysFile(), Entry("001", "web1", "10.0.0.1", 0) + "\n");
  EXPECT_EQ(
      StateLog(),
      (std::vector<std::string>{
          R"(TVTClusterState:UpdateClientKeys:info - {"error":2,"message":"Duplicate agent ID: 001"})",
          R"(TVTClusterState:UpdateClientKeys:info - {"error":3,"message":"Duplicate agent name: web1"})"}));
}

TEST_F(ClientKeysAuthTest, UnparsableEntryIsRefusedShowingOnlyItsFirstField) {
  auto status = Update("web1-without-address " + kKeys[0], "add");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "TVTClusterState:UpdateClientKeys:error - Failed to parse regexp from info: "
            "web1-without-address");
  // No request arrived, which shows that the entry was turned down before any connection was made.
  EXPECT_TRUE(standin_->RequestsForTest().empty());
}

// The cases cover the four AuthdFailure values in the order connect, end of stream, read, write.
TEST_F(ClientKeysAuthTest, EachFailedExchangeGivesItsOwnError) {
  const std::string huge_name(1 << 20, 'n');  // over the socket buffer: the write blocks
  struct Case {
    const char* what;
    std::function<void(testbed::AuthdStandin&)> arrange;
    std::string entry;
    std::string want_prefix;
  } cases[] = {
      {"no daemon", [](auto& s) { s.RefuseConnectionsAfterForTest(0); },
       Entry("001", "a", "any", 0),
       "TVTClusterState:UpdateClientKeys:error: Failed to connect to authd: dial unix " +
           paths_.AuthSocket() + ": No such file or directory"},
      {"daemon closes without a reply",
       [](auto& s) { s.ScriptForTest({Behaviour::kCloseWithoutReply}); },
       Entry("001", "a", "any", 0),
       "TVTClusterState:UpdateClientKeys:error - Premature connection loss to authd..."},
      {"reply later than the read limit",
       [](auto& s) {
         // Ten times the 200 ms read limit set below, so the time-out comes well before the reply.
         s.SetStallForTest(2s);
         s.ScriptForTest({Behaviour::kStallReply});
       },
       Entry("001", "a", "any", 0),
       "TVTClusterState:UpdateClientKeys:error - Connection timed out to authd before results "
       "returned..."},
      {"daemon does not read the request",
       [](auto& s) {
         // The stall outlasts the 200 ms write limit. It needs the huge name too: a small request
         // would fit in the socket buffer and the write would succeed.
         s.SetStallForTest(500ms);
         s.ScriptForTest({Behaviour::kStallBeforeRead});
       },
       "001 " + huge_name + " any " + kKeys[0],
       "TVTClusterState:UpdateClientKeys:error - Failed to write data to authd..."},
  };
  SetTimeouts(200ms, 200ms);
  for (Case& c : cases) {
    StartStandin();
    c.arrange(*standin_);
    auto status = Update(c.entry, "add");
    ASSERT_FALSE(status) << c.what;
    // The message is compared as a whole, despite the name want_prefix.
    EXPECT_EQ(status.error().message(), c.want_prefix) << c.what;
  }
}

TEST_F(ClientKeysAuthTest, ReplyCodeIsTheFirstErrorMember) {
  // The reply with a length header gives its size, 4 + 11 = 15, explicitly: built from a plain
  // literal, the string would end at the first zero byte.
  struct Case {
    std::string reply;
    bool refused;   // logged by UpdateClientKeys, neither list in bulk
    bool accepted;  // on the done list in bulk
  } cases[] = {
      {R"({"error":0})", false, true},
      {R"({"error":0,"data":{"error":7}} and more text {"error":5})", false, true},
      {std::string("\x0b\x00\x00\x00{\"error\":0}", 15), false, true},  // a length header first
      {R"({"error":12,"message":"nope"})", true, false},
      {R"({"data":{"error":0},"error":4})", false, true},  // the first {"error": wins
      {R"({"error": 0})", false, false},                   // no code: a blank after the colon
      {R"({"error":"0"})", false, false},
      {"no code at all", false, false},
  };
  for (const Case& c : cases) {
    standin_->SetReplyForTest(c.reply);
    // StateLog grows over all the cases, so each case looks only at the lines behind this count.
    const size_t logged_before = StateLog().size();
    ASSERT_TRUE(Update(Entry("001", "a", "any", 0), "add")) << c.reply;
    const auto bulk = Bulk({Entry("002", "b", "any", 1)}, "add");
    EXPECT_TRUE(bulk.Errors.empty()) << c.reply;
    EXPECT_EQ(bulk.Done.size(), c.accepted ? 1u : 0u) << c.reply;
    const auto log = StateLog();
    // A refusal gives two lines, first from the single update and then from the bulk call; the
    // other replies give none.
    ASSERT_EQ(log.size() - logged_before, c.refused ? 2u : 0u) << c.reply;
    if (c.refused) {
      EXPECT_EQ(log[logged_before], "TVTClusterState:UpdateClientKeys:info - " + c.reply);
      EXPECT_EQ(log[logged_before + 1], "TVTClusterState:UpdateClientKeysBulk:error - " + c.reply);
    }
  }
}

TEST_F(ClientKeysAuthTest, ARefusalThatEchoesTheKeyIsLoggedWithTheKeyMasked) {
  // The echoed key is the one sent by the Update below, so masking has something to find.
  standin_->SetReplyForTest(R"({"error":2,"message":"duplicate key )" + kKeys[0] + R"("})");
  ASSERT_TRUE(Update(Entry("001", "a", "any", 0), "add"));
  EXPECT_EQ(
      StateLog(),
      std::vector<std::string>{
          R"(TVTClusterState:UpdateClientKeys:info - {"error":2,"message":"duplicate key ****"})"});
}

TEST_F(ClientKeysAuthTest, BulkListsAcceptedEntriesAndGoesOnPastRefusalsAndBadLines) {
  WriteKeysFile(Entry("002", "db", "10.0.0.2", 1) + "\n");
  // One entry for each outcome: 001 is new, 002 is an ID already held, the third does not parse,
  // and 003 is new again. That 003 is done shows the run went on past both failures.
  const std::vector<std::string> entries = {
      Entry("001", "web", "10.0.0.1", 0), Entry("002", "db-again", "10.0.0.9", 1),
      "not-an-entry " + kKeys[2], Entry("003", "mail", "any", 3)};
  const auto added = Bulk(entries, "add");
  EXPECT_EQ(added.Done, (std::vector<std::string>{entries[0], entries[3]}));
  EXPECT_EQ(Messages(added),
            std::vector<std::string>{"TVTClusterState:UpdateClientKeysBulk:error - Failed to parse "
                                     "regexp from info: not-an-entry"});
  // Only the front line is compared, because Bulk records the parse error after the call and
  // StateLog returns that text as well.
  EXPECT_EQ(
      StateLog().front(),
      R"(TVTClusterState:UpdateClientKeysBulk:error - {"error":2,"message":"Duplicate agent ID: 002"})");
  EXPECT_EQ(KeysFile(),
            Entry("002", "db", "10.0.0.2", 1) + "\n" + entries[0] + "\n" + entries[3] + "\n");

  // The daemon holds no agent 004, so that removal is refused: it is missing from Done, yet adds
  // nothing to Errors.
  const auto removed = Bulk({entries[0], entries[3], Entry("004", "gone", "any", 2)}, "remove");
  EXPECT_EQ(removed.Done, (std::vector<std::string>{entries[0], entries[3]}));
  EXPECT_TRUE(removed.Errors.empty());
  EXPECT_EQ(KeysFile(), Entry("002", "db", "10.0.0.2", 1) + "\n");
}

// Each arrangement lets the first exchange succeed and breaks the second. A third entry is passed
// only to show that it is not sent.
TEST_F(ClientKeysAuthTest, BulkStopsAtTheFirstConnectOrReadFailure) {
  struct Case {
    const char* what;
    std::function<void(testbed::AuthdStandin&)> arrange;
    std::string error;
  } cases[] = {
      {"connect", [](auto& s) { s.RefuseConnectionsAfterForTest(1); },
       "TVTClusterState:UpdateClientKeysBulk:error: Failed to connect to authd: dial unix " +
           paths_.AuthSocket() + ": No such file or directory"},
      {"end of stream",
       [](auto& s) {
         s.ScriptForTest({Behaviour::kReply, Behaviour::kCloseWithoutReply});
       },
       "TVTClusterState:UpdateClientKeysBulk:error - Premature connection loss to authd..."},
      {"time-out",
       [](auto& s) {
         s.SetStallForTest(2s);
         s.ScriptForTest({Behaviour::kReply, Behaviour::kStallReply});
       },
       "TVTClusterState:UpdateClientKeysBulk:error - Connection timed out to authd before results "
       "returned..."},
  };
  // The 300 ms read limit is far below the 2 s stall of the time-out case, while the write limit
  // leaves ample room.
  SetTimeouts(1s, 300ms);
  const std::vector<std::string> entries = {
      Entry("001", "a", "any", 0), Entry("002", "b", "any", 1), Entry("003", "c", "any", 2)};
  for (Case& c : cases) {
    // Entry 001 was added in the case before; with the old file in place it would be refused as a
    // duplicate and not be in Done.
    std::filesystem::remove(paths_.ClientKeys());
    StartStandin();
    c.arrange(*standin_);
    const auto result = Bulk(entries, "add");
    // What was accepted before the failure is still returned.
    EXPECT_EQ(result.Done, std::vector<std::string>{entries[0]}) << c.what;
    EXPECT_EQ(Messages(result), std::vector<std::string>{c.error}) << c.what;
    standin_->Stop();
    // An ID 003 among the requests would mean that the run went on after the failure.
    for (const auto& r : standin_->RequestsForTest()) EXPECT_NE(r.id, "003") << c.what;
  }
}

TEST_F(ClientKeysAuthTest, BulkGoesOnAfterAFailedWrite) {
  SetTimeouts(200ms, 5s);
  standin_->SetStallForTest(500ms);
  // Only the first connection is scripted to stall; the second entry is then answered as usual.
  standin_->ScriptForTest({Behaviour::kStallBeforeRead});
  const std::string huge = "001 " + std::string(1 << 20, 'n') + " any " + kKeys[0];
  const auto result = Bulk({huge, Entry("002", "b", "any", 1)}, "add");
  EXPECT_EQ(result.Done, std::vector<std::string>{Entry("002", "b", "any", 1)});
  EXPECT_EQ(Messages(result),
            std::vector<std::string>{
                "TVTClusterState:UpdateClientKeysBulk:error - write err: i/o timeout"});
  // The request that was cut off left no trace in the key file.
  EXPECT_EQ(KeysFile(), Entry("002", "b", "any", 1) + "\n");
}

}  // namespace
}  // namespace vt_cluster_state
