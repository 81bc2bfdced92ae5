// Agent keys sync on the node state: change detection (with the guards
// against a key file read at the wrong moment), applying a change through
// the registration daemon stand-in, and the master's reconciliation adds.
// No test's log may carry an agent key.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stop_token>

#include "toolchains/net_tools/mem_conn.hpp"
#include "vt_cluster_daemon/vt_cluster_state/client_keys_fixture_for_test.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {
namespace {

using testing::ClientKeysBedForTest;
using vt_common_typedef::TVTClientKeysDataWrap;
using Bed = ClientKeysBedForTest;

// Fixture for the key sync tests. Each test builds a TVTClusterState over bed_'s paths and log,
// seeds the key file, ClientKeysMap or both, calls the sync method directly and then reads the
// queues, the map and the log. MakeState replaces the node state, while the files and log lines in
// bed_ stay. That lets a test play a restart, and it is why log counts inside a loop are compared
// with a count taken beforehand. The helpers that touch ClientKeysMap take ClientKeysMux
// themselves, so they are called while it is not held.
class AgentKeysSyncTest : public ::testing::Test {
 protected:
  // Replaces any earlier state, so the map, the queues and the held removals start afresh.
  // References into the old state, and locks on its mutex, must be gone by then. The role decides
  // which queue ProcessClientKeysChange fills.
  void MakeState(const std::string& role) {
    state_ = std::make_unique<TVTClusterState>(bed_.Log(), bed_.paths);
    state_->Config.VcCluster = vt_tevra::TVTevraConfigCluster{.NodeType = role};
    state_->Hasher = toolchains::crypt::NewHasher();
  }
  // Runs after each test, a failed or skipped one too, so the ban on keys in the log covers error
  // paths as well.
  void TearDown() override { EXPECT_TRUE(bed_.KeysLeaked().empty()); }

  // Queued changes as "flag ID" texts, in order.
  static std::vector<std::string> Drain(toolchains::BoundedQueue<TVTClientKeysDataWrap>& queue) {
    // The first three characters of a line are its ID here, so a queued line for agent 3 reads
    // "agent_add 003". Popping empties the queue, so the Drain after a second cycle shows only
    // what that cycle queued.
    std::vector<std::string> out;
    while (auto item = queue.try_pop()) out.push_back(item->Opt + " " + item->Data.substr(0, 3));
    return out;
  }
  std::vector<std::string> MapIDs() {
    toolchains::MutexLock lock(&state_->ClientKeysMux);
    std::vector<std::string> ids;
    // The map is ordered by ID, so expected lists are written in ascending order whatever the
    // order in the file.
    for (const auto& [id, line] : state_->ClientKeysMap) ids.push_back(id);
    return ids;
  }
  // Seeds what the node already knows without reading the key file, so neither the digest nor the
  // removal records change. It adds to the map and does not clear it first.
  void SetMap(const std::string& lines) {
    toolchains::MutexLock lock(&state_->ClientKeysMux);
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
      state_->ClientKeysMap[line.substr(0, 3)] = line;
    }
  }

  // Declared before state_ and so destroyed after it: the state is built on this log and these
  // paths.
  Bed bed_;
  std::unique_ptr<TVTClusterState> state_;
  // No test requests a stop, so a push to a queue is never ended by one.
  std::stop_source stop_;
};

// One row drives two cycles over the same bytes: the first with `recreated` as given, the second
// always with false, as the file exists by then.
struct DetectCase {
  std::string name;
  std::string role;
  std::string known;  // ClientKeysMap before, one line per entry
  std::string file;   // the key file's bytes
  bool recreated;
  std::vector<std::string> queued;   // first cycle
  std::vector<std::string> map_ids;  // after the first cycle
  std::vector<std::string> second;   // a second cycle on the same bytes
  std::string warning;               // part of a warning line, when one is expected
  int warnings = 0;                  // warning lines of both cycles
};

TEST_F(AgentKeysSyncTest, ChangeDetectionTable) {
  const std::string tabbed = Bed::Line(3, -1, "\t");
  // The threshold is removals * 2 > known, with 000 left out of known. With four known and three
  // gone, 6 > 4 holds the removals until the second cycle; with two gone, 4 > 4 is false and they
  // go at once. In the row with 000, known is 3 and one entry is gone, so 2 > 3 is false and 003
  // is removed in the first cycle.
  const std::vector<DetectCase> cases = {
      {"additions in file order, queued for the master on a worker",
       "worker",
       Bed::Lines({1}),
       Bed::Lines({1, 3, 2}),
       false,
       {"agent_add 003", "agent_add 002"},
       {"001", "002", "003"},
       {},
       ""},
      {"on the master the same goes to the broadcast queue",
       "master",
       Bed::Lines({1}),
       Bed::Lines({1, 2}),
       false,
       {"agent_add 002"},
       {"001", "002"},
       {},
       ""},
      {"additions before removals; 000 is never removed",
       "worker",
       Bed::Lines({0, 1, 2, 3}),
       Bed::Lines({1, 2, 4}),
       false,
       {"agent_add 004", "agent_remove 003"},
       {"000", "001", "002", "004"},
       {},
       ""},
      {"a changed text under a known ID reports nothing",
       "worker",
       Bed::Lines({1, 2}),
       Bed::Lines({1}) + Bed::Line(2, 4) + "\n",
       false,
       {},
       {"001", "002"},
       {},
       ""},
      {"unparsable lines are ignored",
       "worker",
       Bed::Lines({1}),
       Bed::Lines({1}) + "garbage\n\n",
       false,
       {},
       {"001"},
       {},
       ""},
      {"an empty file while entries are known removes nothing",
       "worker",
       Bed::Lines({1, 2}),
       "",
       false,
       {},
       {"001", "002"},
       {},
       "holds no entry; 2 removals not reported",
       2},
      {"a recreated file removes nothing",
       "master",
       Bed::Lines({1, 2, 3}),
       "",
       true,
       {},
       {"001", "002", "003"},
       {},
       "is new or holds no entry; 3 removals",
       2},
      {"more than half gone is held, then confirmed by the next cycle",
       "worker",
       Bed::Lines({1, 2, 3, 4}),
       Bed::Lines({4}),
       false,
       {},
       {"001", "002", "003", "004"},
       {"agent_remove 001", "agent_remove 002", "agent_remove 003"},
       "3 of 4 entries gone",
       2},
      {"half gone is removed at once",
       "worker",
       Bed::Lines({1, 2, 3, 4}),
       Bed::Lines({1, 2}),
       false,
       {"agent_remove 003", "agent_remove 004"},
       {"001", "002"},
       {},
       ""},
      {"a line with tabs is stored as the file holds it",
       "worker",
       "",
       tabbed + "\n",
       false,
       {"agent_add 003"},
       {"003"},
       {},
       ""},
  };
  for (const DetectCase& c : cases) {
    SCOPED_TRACE(c.name);
    MakeState(c.role);
    SetMap(c.known);
    // Bound only after MakeState, since the queue is a member of the state just built.
    auto& queue = c.role == "master" ? state_->ClientKeyBroadcastQueueChan
                                     : state_->ClientKeyWorkerSendQueueChan;
    const int warnings = bed_.Count("ProcessClientKeysChange:warning");
    {
      // The lock is scoped to the call, because MapIDs below takes the same mutex.
      toolchains::MutexLock lock(&state_->ClientKeysMux);
      ASSERT_TRUE(state_->ProcessClientKeysChange(c.file, c.recreated, stop_.get_token()));
    }
    EXPECT_EQ(Drain(queue), c.queued);
    EXPECT_EQ(MapIDs(), c.map_ids);
    {
      toolchains::MutexLock lock(&state_->ClientKeysMux);
      // Stands for the read a cleared digest brings about. For the held row,
      // ClientKeysRemovalsHeld now contains 001, 002 and 003, so the same three removals count as
      // confirmed.
      ASSERT_TRUE(state_->ProcessClientKeysChange(c.file, false, stop_.get_token()));
    }
    EXPECT_EQ(Drain(queue), c.second);
    // The held row logs one warning for waiting and one for confirming. An empty file warns in
    // both cycles, because its entries stay in the map and are found missing again.
    EXPECT_EQ(bed_.Count("ProcessClientKeysChange:warning"), warnings + c.warnings);
    // At least one, not exactly one: both cycles can log the same text, as they do for an empty
    // file.
    if (!c.warning.empty()) EXPECT_GE(bed_.Count(c.warning), 1);
  }
  // Looks at the state left by the last row, so the row with tabs has to stay last in the table.
  toolchains::MutexLock lock(&state_->ClientKeysMux);
  EXPECT_EQ(state_->ClientKeysMap["003"], tabbed);
}

// A watcher cycle on a file deleted while the node runs: it is recreated,
// nothing is reported, and the next digest matches.
TEST_F(AgentKeysSyncTest, DeletedKeyFileIsRecreatedWithoutRemovals) {
  // The recreated file is given to the manager's account, as on a node.
  if (::geteuid() != 0 || ::getpwnam("tevra") == nullptr || ::getgrnam("tevra") == nullptr) {
    GTEST_SKIP() << "needs root and the tevra user and group";
  }
  MakeState("worker");
  bed_.WriteKeys(Bed::Lines({1, 2}));
  {
    toolchains::MutexLock lock(&state_->ClientKeysMux);
    ASSERT_TRUE(state_->InitClientKeysData());
  }
  std::filesystem::remove(bed_.paths.ClientKeys());
  // The cycle takes ClientKeysMux itself, so the lock around the initial load has ended by now.
  state_->AgentRegistrationWatchCycle(stop_.get_token());
  EXPECT_TRUE(std::filesystem::exists(bed_.paths.ClientKeys()));
  EXPECT_TRUE(Drain(state_->ClientKeyWorkerSendQueueChan).empty());
  EXPECT_EQ(MapIDs(), (std::vector<std::string>{"001", "002"}));
  // Both entries are gone, which is also more than half, but the check for a recreated file comes
  // first. The removals are therefore dropped, not held for confirmation.
  EXPECT_EQ(bed_.Count("2 removals not reported"), 1) << ::testing::PrintToString(bed_.LogLines());
}

struct ApplyCase {
  std::string name;
  std::string file;
  std::string entry;
  std::string op;
  std::optional<std::string> held;  // the file's line for the ID afterwards
  bool as_asked;
};

TEST_F(AgentKeysSyncTest, ApplyingAChangeKeepsTheMapToWhatTheFileHolds) {
  ASSERT_TRUE(bed_.StartStandin());
  // AsAsked judges the file afterwards, not the daemon's answer. Removing unknown 003 counts as
  // done because the file holds no such line. Adding 001 with another key does not, because the
  // line held differs from the one asked for.
  const std::vector<ApplyCase> cases = {
      {"an accepted add", Bed::Lines({1}), Bed::Line(2), "add", Bed::Line(2), true},
      {"an add of a held ID keeps the file's line", Bed::Lines({1}), Bed::Line(1, 4), "add",
       Bed::Line(1), false},
      {"an add refused for its name leaves no entry", Bed::Lines({1}),
       "005 agent1 10.0.0.5 " + std::string(Bed::kKeys[4]), "add", std::nullopt, false},
      {"an accepted removal", Bed::Lines({1, 2}), Bed::Line(2), "remove", std::nullopt, true},
      {"a removal of an unknown ID", Bed::Lines({1}), Bed::Line(3), "remove", std::nullopt, true},
      {"another ID that begins with the same digits is not the entry's", Bed::Lines({12, 1}),
       Bed::Line(1), "remove", std::nullopt, true},
      {"... nor is it held after an add", Bed::Lines({12}), Bed::Line(1), "add", Bed::Line(1),
       true},
  };
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    MakeState("master");
    bed_.WriteKeys(c.file);
    SetMap(c.file);
    const int refusals = bed_.Count("ApplyClientKeysChange:warning");
    // Taken after SetMap, which locks the same mutex, and released at the end of the pass, before
    // the next MakeState destroys the state that owns it.
    toolchains::MutexLock lock(&state_->ClientKeysMux);
    auto applied = state_->ApplyClientKeysChange(c.entry, c.op);
    // A refusal is still a success here; it shows in AsAsked and the warning.
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(applied->Held, c.held);
    EXPECT_EQ(applied->AsAsked, c.as_asked);
    const std::string id = c.entry.substr(0, 3);
    auto it = state_->ClientKeysMap.find(id);
    EXPECT_EQ(it == state_->ClientKeysMap.end() ? std::nullopt : std::optional(it->second), c.held);
    EXPECT_EQ(bed_.Count("ApplyClientKeysChange:warning"), refusals + (c.as_asked ? 0 : 1));
    // A removal is recorded even for an ID the map did not know, from the entry passed in. A
    // refused add leaves no record, though the file holds no line for it either.
    EXPECT_EQ(state_->ClientKeysTombstones.Contains(id), c.op == "remove" && !c.held);
  }
  EXPECT_EQ(bed_.Count("refused to add entry: 005 agent1 10.0.0.5; client.keys holds: no entry"),
            1);
}

TEST_F(AgentKeysSyncTest, ReconciliationAddsOfferedLinesToFileMapAndBroadcast) {
  ASSERT_TRUE(bed_.StartStandin());
  MakeState("master");
  state_->SetMasterKey(std::string(32, 'k'));
  bed_.WriteKeys(Bed::Lines({1}));
  auto worker = toolchains::net::MakeMemConnPair("198.18.0.61:40000", "198.18.0.60:31000").b;
  // Held to the end of the test, so the map is read directly below and not through MapIDs.
  toolchains::MutexLock lock(&state_->ClientKeysMux);
  ASSERT_TRUE(state_->InitClientKeysData());
  // 003 was removed as offered; 004 was removed too, but the offer is
  // another registration of the ID (another key).
  state_->ClientKeysRemoved(Bed::Line(3));
  state_->ClientKeysRemoved(Bed::Line(4, 0));
  const std::map<std::string, std::string> offered = {
      {"001", Bed::Line(1)}, {"002", Bed::Line(2)}, {"003", Bed::Line(3)}, {"004", Bed::Line(4)}};
  // Of the four offers, 001 is already held, 002 is new, 003 matches its removal record and is
  // refused, and 004 differs from its record and is added.
  auto checked = state_->ProcessClientKeyCheck(offered, worker);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(bed_.Keys(), Bed::Lines({1, 2, 4}));
  EXPECT_EQ(state_->ClientKeysMap["002"], Bed::Line(2));
  EXPECT_EQ(state_->ClientKeysMap["004"], Bed::Line(4));
  EXPECT_FALSE(state_->ClientKeysMap.contains("003"));
  std::vector<std::string> queued;
  while (auto item = state_->ClientKeyBroadcastQueueChan.try_pop()) {
    // The change carries the connection of the worker that offered it and is no self update,
    // unlike the watcher's own changes, which are queued with true and a null connection.
    EXPECT_EQ(item->SenderConn, worker);
    EXPECT_FALSE(item->IsSelfUpdate);
    queued.push_back(item->Opt + " " + item->Data);
  }
  EXPECT_EQ(queued,
            (std::vector<std::string>{"agent_add " + Bed::Line(2), "agent_add " + Bed::Line(4)}));
  EXPECT_EQ(bed_.Count("Refusing offered entry removed from the cluster: 003 agent3 10.0.0.3"), 1);
  // Adding 004 dropped its record, so only the refused 003 is left.
  EXPECT_EQ(state_->ClientKeysTombstones.Lines(), std::vector<std::string>{Bed::Line(3)});
  // The digest follows the file: the watcher reports nothing afterwards.
  auto update = state_->UpdateClientKeysMD5();
  ASSERT_TRUE(update);
  EXPECT_FALSE(update->Changed);
}

// The removal records outlive a restart of the master: a removal seen by
// the watcher is on disk at once, a new start reads it back, and a new
// registration of the ID drops it (from disk too).
TEST_F(AgentKeysSyncTest, RemovalRecordsOutliveARestartUntilTheIDIsRegisteredAgain) {
  bed_.WriteKeys(Bed::Lines({1, 2}));
  MakeState("master");
  {
    toolchains::MutexLock lock(&state_->ClientKeysMux);
    ASSERT_TRUE(state_->InitClientKeysData());
    state_->InitClientKeysTombstones();
  }
  // One of two entries gone is not more than half (2 > 2 is false), so a single cycle reports it
  // without waiting for a second.
  bed_.WriteKeys(Bed::Lines({1}));
  state_->AgentRegistrationWatchCycle(stop_.get_token());
  ASSERT_EQ(Drain(state_->ClientKeyBroadcastQueueChan),
            std::vector<std::string>{"agent_remove 002"});

  MakeState("master");  // a restart
  {
    toolchains::MutexLock lock(&state_->ClientKeysMux);
    ASSERT_TRUE(state_->InitClientKeysData());
    state_->InitClientKeysTombstones();
    // The new state began with no records in memory, so a match can only come from disk.
    EXPECT_TRUE(state_->ClientKeysTombstones.Matches(state_->ReClientKeys, Bed::Line(2)));
  }
  // A record is the whole key line, agent key included, so only the owner may read the file.
  EXPECT_EQ(std::filesystem::status(state_->ClientKeysTombstonesPath()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The same ID returns with another key. The restarted node loaded a file without 002, so this is
  // an addition, and registering the ID drops its record.
  bed_.WriteKeys(Bed::Lines({1}) + Bed::Line(2, 0) + "\n");
  state_->AgentRegistrationWatchCycle(stop_.get_token());
  ASSERT_EQ(Drain(state_->ClientKeyBroadcastQueueChan), std::vector<std::string>{"agent_add 002"});
  // Loaded into a separate object, so the check sees what was saved and not what the state holds
  // in memory.
  TVTKeyTombstones on_disk;
  auto skipped = on_disk.Load(state_->ReClientKeys, state_->ClientKeysTombstonesPath());
  ASSERT_TRUE(skipped) << skipped.error().message();
  EXPECT_EQ(on_disk.size(), 0u);
}

TEST_F(AgentKeysSyncTest, ActiveAgentTableListsOnlyActiveAgents) {
  MakeState("worker");
  // Only a status of exactly Active counts: 000 is Active/Local and 002 is Disconnected, so 001
  // and 003 remain.
  const std::string script =
      "echo 'Tevra agent_control. List of available agents:'\n"
      "echo '   ID: 000, Name: node (server), IP: 127.0.0.1, Active/Local'\n"
      "echo '   ID: 001, Name: web1, IP: 10.0.0.1, Active'\n"
      "echo '   ID: 002, Name: db1, IP: any, Disconnected'\n"
      "echo '   ID: 003, Name: app-1, IP: any, Active'\n";
  std::filesystem::create_directories(bed_.paths.root + "/bin");
  const std::string path = bed_.paths.AgentControl();
  // The temporary stream is closed at the end of the statement, so the script is complete before
  // it is run.
  std::ofstream(path) << "#!/bin/sh\n" << script;
  // The later rewrites truncate this same file and keep its mode, so the execute permission is set
  // once.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  auto ids = state_->ActiveAgentTableGet();
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, (std::set<std::string>{"001", "003"}));

  // No output is an error even with exit status 0, so a silent tool is not taken for a node with
  // no active agents.
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  ids = state_->ActiveAgentTableGet();
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().message(),
            "TVTClusterState:ActiveAgentTableGet:error - agent_control returned no data.");
  // A failing exit status wins over output: the printed text is not parsed.
  std::ofstream(path) << "#!/bin/sh\necho x\nexit 1\n";
  ids = state_->ActiveAgentTableGet();
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().message(),
            "TVTClusterState:ActiveAgentTableGet:error - Failed to execute "
            "/var/tevra/bin/agent_control");
}

}  // namespace
}  // namespace vt_cluster_state
