// Agent keys between a master and a worker over an in-memory link, each
// with its own registration daemon stand-in: the worker's changes reach the
// master in order, the reconciliation takes over both sides' entries
// (an agent removed on the master is neither brought back nor kept on the
// worker), and a
// replacement whose add fails puts the worker's old line back. No log of
// either node may carry an agent key.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "testbed/wdb_standin/wdb_standin.hpp"
#include "toolchains/file_tools/built_program_for_test.hpp"
#include "toolchains/net_tools/mem_conn.hpp"
#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_cluster_daemon/vt_cluster_server/server_testing.hpp"
#include "vt_cluster_daemon/vt_cluster_state/agent_tools_for_test.hpp"
#include "vt_cluster_daemon/vt_cluster_state/client_keys_fixture_for_test.hpp"
#include "vt_common/encrypted_item.hpp"

namespace vt_cluster_client {
namespace {

using toolchains::testing::BuiltProgramForTest;
using namespace std::chrono_literals;
using vt_cluster_server::testing::MakeState;
using vt_cluster_state::testing::AgentToolsForTest;
using Bed = vt_cluster_state::testing::ClientKeysBedForTest;
namespace net = toolchains::net;

// Both nodes start with this same 32-byte key, so each can decrypt the other's items without a key
// exchange first.
const std::string kKey(32, 'k');

// Sorting makes the comparison ignore the order of entries, which shifts when an entry is removed
// and added again with another text.
std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::ranges::sort(lines);
  return lines;
}

// Each test fills the key files it needs, calls LoadKeys for them, and then either Link for a
// master and worker joined in memory or MakeClient for a worker alone. The beds are declared
// before the states and the states before server and client, so whatever uses a state or its log
// function is destroyed first.
class KeysLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(master_bed_.StartStandin());
    ASSERT_TRUE(worker_bed_.StartStandin());
    master_ = MakeState(master_bed_.paths.root, "master", master_bed_.Log(), kKey);
    worker_ = MakeState(worker_bed_.paths.root, "worker", worker_bed_.Log(), kKey);
    ASSERT_TRUE(AgentToolsForTest::Install(worker_->Paths.root,
                                           BuiltProgramForTest(VT_AGENT_CONTROL_BIN),
                                           BuiltProgramForTest(VT_AGENT_GROUPS_BIN)));
    // An hour keeps the reconciliation out of the tests that do not want it; a test that does sets
    // a short delay before Link.
    worker_->Timings.ReconciliationDelay = 1h;
    master_->Hasher = toolchains::crypt::NewHasher();
    worker_->Hasher = toolchains::crypt::NewHasher();
  }
  void TearDown() override {
    // The worker stops first, then the master's end is closed. Assigning an empty jthread requests
    // a stop and joins the receiver, so the leak checks below read the logs after its last line.
    if (client_) client_->Stop();
    if (pair_.a) pair_.a->Close();
    master_receiver_ = {};
    EXPECT_TRUE(master_bed_.KeysLeaked().empty());
    EXPECT_TRUE(worker_bed_.KeysLeaked().empty());
  }
  // InitClientKeysData is called with ClientKeysMux held, the lock that the other users of the key
  // map in this test take too.
  void LoadKeys(vt_cluster_state::TVTClusterState& state) {
    toolchains::MutexLock lock(&state.ClientKeysMux);
    ASSERT_TRUE(state.InitClientKeysData());
  }
  void MakeClient() {
    auto client = TVTClusterClient::Init(worker_bed_.Log(), *worker_, worker_->Config);
    ASSERT_TRUE(client.has_value());
    client_ = std::move(*client);
  }
  void Link() {
    server_ =
        vt_cluster_server::TVTClusterServer::WithoutListenersForTest(master_bed_.Log(), *master_);
    pair_ = net::MakeMemConnPair("127.0.0.1:31000", "198.18.0.61:40000");  // a: master's end
    {
      // The connection is entered in WorkerClients before the receiver starts, so that no message
      // is handled for a worker the master does not list yet.
      toolchains::MutexLock lock(&master_->WorkerClientMux);
      master_->WorkerClients[pair_.a->RemoteIP()] = pair_.a;
    }
    master_receiver_ =
        std::jthread([this](std::stop_token st) { server_->BranchClientReceiver(st, pair_.a); });
    MakeClient();
    // Starts the worker's threads last, when the master's receiver is already there to take their
    // frames.
    client_->OutClientThreadsInit(pair_.b);
  }
  // "flag ID" of the next `count` changes the master queued for the workers.
  std::vector<std::string> MasterBroadcasts(size_t count) {
    std::vector<std::string> got;
    while (got.size() < count) {
      // Each wait ends after five seconds. On a timeout the list stays shorter than `count`, so
      // the caller's comparison fails instead of the test hanging.
      auto item = master_->ClientKeyBroadcastQueueChan.pop_for(5s);
      if (!item) break;
      EXPECT_EQ(item->SenderConn, pair_.a);
      // The first three characters of a key line are the agent ID, so "006 agent6 ..." with
      // agent_add gives "agent_add 006".
      got.push_back(item->Opt + " " + item->Data.substr(0, 3));
    }
    return got;
  }
  static bool WaitFor(const std::function<bool()>& done) {
    // Polls up to 500 times with 10 ms between, about five seconds, and then asks once more so
    // that a change during the last sleep still counts.
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  }

  Bed master_bed_, worker_bed_;
  std::unique_ptr<vt_cluster_state::TVTClusterState> master_, worker_;
  std::unique_ptr<vt_cluster_server::TVTClusterServer> server_;
  net::MemConnPair pair_;
  std::jthread master_receiver_;
  std::unique_ptr<TVTClusterClient> client_;
};

TEST_F(KeysLinkTest, WorkerChangesReachTheMasterInOrder) {
  LoadKeys(*master_);
  Link();
  for (const auto& [line, opt] :
       {std::pair{Bed::Line(6), "agent_add"}, std::pair{Bed::Line(6), "agent_remove"},
        std::pair{Bed::Line(7), "agent_add"}}) {
    // Adding and then removing the same line makes the order visible: were the two swapped, 006
    // would still be in the master's file at the end.
    worker_->ClientKeyWorkerSendQueueChan.push({line, opt, true, nullptr});
  }
  // Besides checking the order, this waits for the master to have worked through the three
  // changes; the file and the map are read only afterwards.
  EXPECT_EQ(MasterBroadcasts(3),
            (std::vector<std::string>{"agent_add 006", "agent_remove 006", "agent_add 007"}));
  EXPECT_EQ(master_bed_.Keys(), Bed::Lines({7}));
  toolchains::MutexLock lock(&master_->ClientKeysMux);
  // The removal of 006 has to leave a record behind, not just a missing entry, since that record
  // is what later refuses the entry when a worker offers it.
  EXPECT_TRUE(master_->ClientKeysTombstones.Matches(master_->ReClientKeys, Bed::Line(6)));
  EXPECT_EQ(master_->ClientKeysMap.size(), 1u);
}

// 005 was removed on the master while the worker was cut off: it is not
// brought back, and the worker removes it. The master's record of 006 is of
// another registration than the worker's 006, which the worker keeps.
TEST_F(KeysLinkTest, ReconciliationTakesOverBothSidesAndRemovesWhatTheWorkerMissed) {
  // The master has 001 and 002. The worker has 003 to 006 and a 002 whose text differs from the
  // master's, so 002 must be replaced and 001 added.
  master_bed_.WriteKeys(Bed::Lines({1, 2}));
  worker_bed_.WriteKeys(Bed::Line(2, 4) + "\n" + Bed::Lines({3, 4, 5, 6}));
  LoadKeys(*master_);
  LoadKeys(*worker_);
  {
    toolchains::MutexLock lock(&master_->ClientKeysMux);
    // Both removals are only recorded; neither entry is in the master's file. The record for 005
    // has the worker's text, the one for 006 another text under the same ID.
    master_->ClientKeysRemoved(Bed::Line(5));
    master_->ClientKeysRemoved(Bed::Line(6, 0));
  }
  // The offer holds only lines of agents that count as active, so 003 and 005 go to the master
  // while 004 stays a local entry. 006 is not listed at all and is not offered either.
  nlohmann::json agents = nlohmann::json::array();
  for (const auto& [id, state] : {std::pair{"002", "Active"}, std::pair{"003", "Active"},
                                  std::pair{"004", "Disconnected"}, std::pair{"005", "Active"}}) {
    agents.push_back(
        {{"id", id}, {"name", std::string("agent") + id[2]}, {"ip", "any"}, {"state", state}});
  }
  AgentToolsForTest::WriteState(worker_->Paths.root, {{"agents", agents}});
  // Both group tables are empty.
  std::vector<std::unique_ptr<testbed::WdbStandIn>> databases;
  // The offer also reads the agent group table, and SendClientKeysStartupCheck returns an error
  // before sending anything when that read fails, so databases have to answer even though they
  // hold no groups.
  for (auto* state : {master_.get(), worker_.get()}) {
    std::filesystem::create_directories(state->Paths.root + "/queue/db");
    auto db = testbed::WdbStandIn::Start(state->Paths.WdbSocket(), state->Paths.root + "/wdb");
    ASSERT_TRUE(db) << db.error().message();
    databases.push_back(std::move(*db));
  }
  // Has to be set before Link, because the reconciliation thread reads the delay once the link is
  // up.
  worker_->Timings.ReconciliationDelay = 0ms;
  Link();

  // Of the offered entries only 003 is new to the master: 002 is already known there and 005 is
  // refused.
  EXPECT_EQ(MasterBroadcasts(1), (std::vector<std::string>{"agent_add 003"}));
  // 001 comes from the master, 002 is replaced, 003, 004 and 006 stay, and 005 goes: five entries.
  const std::vector<std::string> expected_worker = SortedLines(Bed::Lines({1, 2, 3, 4, 6}));
  EXPECT_TRUE(WaitFor([&] { return SortedLines(worker_bed_.Keys()) == expected_worker; }))
      << worker_bed_.Keys();
  EXPECT_EQ(SortedLines(master_bed_.Keys()), SortedLines(Bed::Lines({1, 2, 3})));
  EXPECT_EQ(master_bed_.Count("Refusing offered entry removed from the cluster: 005 agent5 "
                              "10.0.0.5"),
            1);
  EXPECT_TRUE(WaitFor([&] {
    return worker_bed_.Count(
               "Replaced client key entry 002 agent2 10.0.0.2 with the master's "
               "002 agent2 10.0.0.2") == 1;
  }));
  EXPECT_TRUE(WaitFor([&] {
    return worker_bed_.Count(
               "Kept client key entry 006 agent6 10.0.0.6: the master's removal "
               "names another registration") == 1;
  }));
  EXPECT_EQ(worker_bed_.Count("Succesfully updated client.keys, removed entry: 005"), 1);
  toolchains::MutexLock lock(&worker_->ClientKeysMux);
  // The map in memory must agree with the file: 002 now has the master's text, and the count
  // matches the five expected lines.
  EXPECT_EQ(worker_->ClientKeysMap["002"], Bed::Line(2));
  EXPECT_EQ(worker_->ClientKeysMap.size(), 5u);
  EXPECT_FALSE(worker_->ClientKeysMap.contains("005"));
}

// Needs no link: the master's reply is built by hand and given straight to the dispatcher, so the
// calls to the registration daemon come in a known order.
TEST_F(KeysLinkTest, AReplacementWhoseAddFailsPutsTheOldLineBack) {
  worker_bed_.WriteKeys(Bed::Line(1, 4) + "\n");
  LoadKeys(*worker_);
  MakeClient();
  using B = testbed::AuthdStandin::Behaviour;
  // One behaviour for each daemon request in turn: the removal of the old line succeeds, the add
  // of the master's line gets no reply, and the add that restores the old line succeeds.
  worker_bed_.standin->ScriptForTest({B::kReply, B::kCloseWithoutReply, B::kReply});
  const std::string json = vt_common_typedef::MarshalInteraction(
      {"client_keys_startup_response",
       std::vector<std::string>{*vt_common::MakeEncryptedItem(kKey, Bed::Line(1) + "\n")}});
  auto message = vt_common_typedef::UnmarshalInteraction(json);
  ASSERT_TRUE(message);
  client_->OutClientRequestHandle(*message);
  // The file ends as it began, although the entry was taken out in between; without the restoring
  // add, agent 001 would have no key here.
  EXPECT_EQ(worker_bed_.Keys(), Bed::Line(1, 4) + "\n");
  EXPECT_EQ(worker_bed_.Count("error(1) - Failed to write client key info for agent 001."), 1);
  EXPECT_EQ(worker_bed_.Count("info - Restoring the entry 001 agent1 10.0.0.1"), 1);
  toolchains::MutexLock lock(&worker_->ClientKeysMux);
  EXPECT_EQ(worker_->ClientKeysMap["001"], Bed::Line(1, 4));
}

}  // namespace
}  // namespace vt_cluster_client
