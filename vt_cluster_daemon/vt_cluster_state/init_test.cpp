// Init end to end on a temporary node root: what a master and a worker
// hold after a good start, the master key file, the debug override, and
// each failure with the lines it logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "vt_cluster_daemon/vt_cluster_state/node_root_for_test.hpp"

namespace vt_cluster_state {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::NodeRootForTest;

// The name stands for 5 March 2024. The master test expects TevraAlertsPath to equal this path, so
// the date that the test states run on and this constant must change together.
constexpr const char* kTodayAlertFile = "/logs/alerts/2024/Mar/tevra-alerts-05.json";

// An existing alert file is opened as it is: no ownership change, no root.
void CreateTodayAlertFile(const NodeRootForTest& root) {
  NodeRootForTest::Write(root.paths().root + kTodayAlertFile, "");
}

TEST(InitTest, MasterCreatesTheMasterKeyOnceAndLoadsEveryDataFile) {
  NodeRootForTest root("master");
  CreateTodayAlertFile(root);
  auto state = root.NewState();
  ASSERT_TRUE(root.Init(*state)) << ::testing::PrintToString(root.Lines());
  // A good start is silent: no line at all, not even an info line, may have been logged.
  EXPECT_THAT(root.Lines(), ::testing::IsEmpty());

  const std::string key_file = root.paths().CommsKey();
  const std::string key = NodeRootForTest::Read(key_file);
  // File and memory are compared with each other because the key differs from run to run; only its
  // length and the file mode are fixed.
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(NodeRootForTest::Mode(key_file), 0600u);
  EXPECT_EQ(state->MasterKey(), key);
  EXPECT_NE(state->EcdsaPrivKey, nullptr);
  EXPECT_NE(state->EcdsaPubKey, nullptr);
  EXPECT_EQ(state->DebugLevel(), "0");
  {
    // Each group of guarded fields is read in a scope of its own, so the test holds one mutex at a
    // time.
    toolchains::MutexLock lock(&state->ClientKeysMux);
    EXPECT_EQ(state->ClientKeysMap.count("001"), 1u);
    // 16 is the length of a raw MD5 digest; the hexadecimal form would have 32 characters.
    EXPECT_EQ(state->ClientKeysMD5.size(), 16u);
  }
  {
    toolchains::MutexLock lock(&state->ClusterDataMux);
    EXPECT_EQ(state->ClusterData["note"], "kept");
    EXPECT_EQ(state->ClusterDataMD5.size(), 16u);
  }
  {
    toolchains::MutexLock lock(&state->IntegrityMux);
    EXPECT_EQ(state->IntegrityUnmarshalledList.size(), 1u);
    EXPECT_EQ(state->IntegrityListMD5.size(), 16u);
  }
  // at() throws when the entry is missing, which fails the test instead of quietly inserting an
  // empty entry as operator[] would.
  EXPECT_EQ(state->FileOwnerData.at("tevra.conf").Group, "tevra");
  EXPECT_EQ(state->SharedAgentConfigsHashMap.at("default").count("agent.conf"), 1u);
  {
    toolchains::MutexLock lock(&state->AlertTimeDateMux);
    EXPECT_EQ(state->TevraAlertsPath, root.paths().root + kTodayAlertFile);
    EXPECT_TRUE(state->CurrentAlertfile.valid());
  }

  // A second start reads the same key and writes nothing new.
  state.reset();
  // The first state is gone by now, so the second one has just the files on disk to learn the key
  // from.
  auto again = root.NewState();
  ASSERT_TRUE(root.Init(*again));
  EXPECT_EQ(again->MasterKey(), key);
  // Would fail if a start replaced an existing key file, since a newly made key would differ.
  EXPECT_EQ(NodeRootForTest::Read(key_file), key);
}

// A missing key file is no error on a worker: the key stays empty and no file is made. No alert
// file is prepared either, because Init calls InitAlertFileTimes on a master alone.
TEST(InitTest, WorkerWithoutKeyFileStartsWithAnEmptyKeyAndNoAlertFile) {
  NodeRootForTest root("worker");
  auto state = root.NewState();
  ASSERT_TRUE(root.Init(*state)) << ::testing::PrintToString(root.Lines());
  EXPECT_EQ(state->MasterKey(), "");
  EXPECT_FALSE(std::filesystem::exists(root.paths().CommsKey()));
  toolchains::MutexLock lock(&state->AlertTimeDateMux);
  EXPECT_EQ(state->TevraAlertsPath, "");
}

TEST(InitTest, WorkerWithKeyFileUsesItsWholeContent) {
  NodeRootForTest root("worker");
  NodeRootForTest::Write(root.paths().CommsKey(), std::string(32, 'k'));
  auto state = root.NewState();
  ASSERT_TRUE(root.Init(*state));
  EXPECT_EQ(state->MasterKey(), std::string(32, 'k'));
}

TEST(InitTest, DebugOverrideStartsAtLevelOneAndLogsOnce) {
  NodeRootForTest root("worker");
  // An empty file is enough, since Init tests only that it exists.
  NodeRootForTest::Write(root.paths().DebugOverride(), "");
  auto state = root.NewState();
  ASSERT_TRUE(root.Init(*state));
  // Init sets level "0" first and raises it to "1" on finding the file, so the override wins.
  EXPECT_EQ(state->DebugLevel(), "1");
  EXPECT_THAT(root.Lines(),
              ElementsAre("TVTClusterState:InitState:info - Debug override detected."));
}

// InitConfig compares the setting with "yes" exactly, so "Yes" and "true" leave the cluster
// enabled and the start succeeds.
TEST(InitTest, DisabledIsOnlyTheExactTextYes) {
  for (const std::string disabled : {"Yes", "true"}) {
    NodeRootForTest root("worker");
    NodeRootForTest::Write(root.paths().TevraConf(),
                           testing::TevraConf(testing::ClusterSection("worker", disabled)));
    auto state = root.NewState();
    EXPECT_TRUE(root.Init(*state)) << disabled;
  }
}

// One way to spoil a node root that would otherwise start. The expected lines come from a function
// because some contain the root's path, which is known only once the case runs.
struct FailureCase {
  const char* name;
  std::function<void(const vt_constants::TevraPaths&)> breaks;
  std::function<std::vector<std::string>(const vt_constants::TevraPaths&)> lines;
};

// Begins with the full stop so that it can follow the node type directly. Without a cluster
// section the type is empty and the text reads "Invalid node type . Correct values are ...".
const std::string kValidationTail = ". Correct values are 'master' or 'worker'";

TEST(InitTest, EachFailureLogsItsLinesAndEndsTheStart) {
  using Paths = vt_constants::TevraPaths;
  // From the cluster.json cases on, the order follows the steps of Init, so a new step's case
  // belongs at the matching place.
  const std::vector<FailureCase> cases = {
      {"disabled",
       [](const Paths& p) {
         NodeRootForTest::Write(p.TevraConf(),
                                testing::TevraConf(testing::ClusterSection("master", "yes")));
       },
       [](const Paths&) -> std::vector<std::string> {
         // A single line: InitConfig returns before it validates the section.
         return {"TVTClusterState:InitState:info - Cluster is disabled in QX configuration."};
       }},
      {"no cluster section",
       [](const Paths& p) { NodeRootForTest::Write(p.TevraConf(), testing::TevraConf("")); },
       [](const Paths&) -> std::vector<std::string> {
         return {"TVTClusterState:InitState:error - Cluster config validation failed",
                 "TVTevraConfigCluster:ValidateClusterConfig:error - Invalid node type " +
                     kValidationTail};
       }},
      {"node type Master",
       [](const Paths& p) {
         NodeRootForTest::Write(p.TevraConf(),
                                testing::TevraConf(testing::ClusterSection("Master")));
       },
       [](const Paths&) -> std::vector<std::string> {
         return {"TVTClusterState:InitState:error - Cluster config validation failed",
                 "TVTevraConfigCluster:ValidateClusterConfig:error - Invalid node type Master" +
                     kValidationTail};
       }},
      {"no tevra.conf", [](const Paths& p) { std::filesystem::remove(p.TevraConf()); },
       [](const Paths& p) -> std::vector<std::string> {
         // Failures in InitConfig, the cluster data and the integrity list log two lines, first
         // the step that failed and then the error's own text.
         return {"TVTClusterState:InitState:error - Failed to read tevra.conf",
                 "open " + p.TevraConf() + ": No such file or directory"};
       }},
      {"no cluster.json", [](const Paths& p) { std::filesystem::remove(p.ClusterJson()); },
       [](const Paths& p) -> std::vector<std::string> {
         return {
             "TVTClusterState:InitState:error - Failed to init cluster data",
             "vt_cluster_state:_init_cluster_items:error - Failed to read file " + p.ClusterJson()};
       }},
      {"cluster.json without a required period",
       [](const Paths& p) {
         // The root is a master's, yet the missing period is one under "worker": the periods of
         // both roles are required on either node.
         NodeRootForTest::Write(p.ClusterJson(),
                                R"({"intervals": {"agent_registration_check_sec": 5,
           "master": {"recalculate_integrity_list_min": 1}, "worker": {}}})");
       },
       [](const Paths&) -> std::vector<std::string> {
         return {"TVTClusterState:InitState:error - Failed to init cluster data",
                 "vt_cluster_state:_init_cluster_items:error - cluster.json holds no number at "
                 "intervals.worker.sync_integrity_files_min"};
       }},
      {"integrity list not a map of lists",
       [](const Paths& p) { NodeRootForTest::Write(p.IntegrityListJson(), R"({"/etc/": "x"})"); },
       [](const Paths&) -> std::vector<std::string> {
         return {"TVTClusterState:InitState:error - Failed to init integrity list data",
                 "vt_cluster_state_typedef:TVTClusterState:LaunchIntegrityHasher:error - Failed to "
                 "unmarshal integrity list"};
       }},
      {"master key path is a directory",
       [](const Paths& p) { std::filesystem::create_directories(p.CommsKey()); },
       [](const Paths&) -> std::vector<std::string> {
         // One line only: Init adds nothing of its own when InitMasterKey returns false.
         return {
             "TVTClusterState:InitState:error - Failed to read master communication key from "
             "disk."};
       }},
      {"no owner_data.json", [](const Paths& p) { std::filesystem::remove(p.OwnerDataJson()); },
       [](const Paths&) -> std::vector<std::string> {
         // From here on the failures come from InitFeatureData, which logs the error's text
         // without a line naming the step.
         return {
             "vt_cluster_state_typedef:InitFileOwnerData:error - Failed to read owner_data.json"};
       }},
      {"unparsable client.keys line",
       [](const Paths& p) {
         NodeRootForTest::Write(p.ClientKeys(),
                                std::string("002 broken ") + testing::kAgentKey + "\n");
       },
       [](const Paths&) -> std::vector<std::string> {
         // The expected text stops at the ID. Since lines are compared whole, a message that also
         // printed the agent's key would fail here.
         return {
             "TVTClusterState:InitClientKeysData:error - Failed to parse client.keys entry: 002"};
       }},
      {"no month directory for today's alert file",
       [](const Paths& p) { std::filesystem::remove_all(p.AlertsDir() + "/2024/Mar"); },
       [](const Paths&) -> std::vector<std::string> {
         return {
             "TVTClusterState:AlertRolloverThread:error - Failed to create new alert file... "
             "Trying again.."};
       }},
      {"no shared configuration directory",
       [](const Paths& p) { std::filesystem::remove_all(p.SharedDir()); },
       [](const Paths& p) -> std::vector<std::string> {
         // This step comes after the alert file in InitFeatureData, so the case also relies on
         // that file being in place.
         return {"TVTClusterState:InitSharedAgentConfigsHashMap:error - lstat " + p.SharedDir() +
                 ": No such file or directory"};
       }},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A master root, because client key tombstones and alert files are handled on that role alone;
    // a worker would never reach the alert file failure.
    NodeRootForTest root("master");
    CreateTodayAlertFile(root);
    // The damage is done after the alert file was written and before Init reads anything; writing
    // the file later could undo the month directory case.
    c.breaks(root.paths());
    auto state = root.NewState();
    EXPECT_FALSE(root.Init(*state));
    // Compares number, order and full text, so it also shows that no later step ran far enough to
    // log something.
    EXPECT_THAT(root.Lines(), ElementsAreArray(c.lines(root.paths())));
  }
}

TEST(InitTest, LaunchStartsTheRolloverThreadOnAMasterOnly) {
  const std::string boot =
      "vt_cluster_state_typedef:LaunchStateCoreThreads:info - Booting rollover thread...";
  for (const std::string role : {"master", "worker"}) {
    NodeRootForTest root(role);
    CreateTodayAlertFile(root);
    auto state = root.NewState();
    ASSERT_TRUE(root.Init(*state));
    // Init has already started the signal listener, so only the growth from here on counts as the
    // work of LaunchStateCoreThreads.
    const size_t before = state->Threads.SizeForTest();
    state->LaunchStateCoreThreads();
    EXPECT_EQ(root.Count(boot), role == "master" ? 1u : 0u) << role;
    // Both: registration watcher, integrity hasher, row writer,
    // configuration thread; master: rollover, group watcher, record writer,
    // row forwarder; worker: global record reader, inventory scanner.
    EXPECT_EQ(state->Threads.SizeForTest() - before, role == "master" ? 8u : 6u) << role;
  }
}

// The listener takes the signal from ChanTerm; with both signals blocked in
// every thread, the subscription's sigtimedwait is the only taker.
TEST(InitTest, TerminationSignalEndsTheNodeWithItsName) {
  // New threads inherit the signal mask of their creator, so this must come before the
  // subscription and the state start theirs. An unblocked thread could take the signal, and its
  // default action would end the test process.
  toolchains::process_start::BlockTerminationSignals();
  for (const auto& [signo, name] :
       std::vector<std::pair<int, std::string>>{{SIGTERM, "terminated"}, {SIGINT, "interrupt"}}) {
    NodeRootForTest root("worker");
    // Fresh channels in each round, so the SIGINT round cannot pass on a value left over from
    // SIGTERM.
    auto chan_term = std::make_shared<TVTTermChan>(kChanTermCapacity);
    auto chan_main_block = std::make_shared<TVTMainBlockChan>();
    toolchains::process_start::TSignalSubscription subscription(chan_term);
    auto state = root.NewState();
    // Calls the state's Init directly, because the test must keep its own ends of both channels.
    ASSERT_TRUE(state->Init(root.LogFn(), chan_term, chan_main_block));
    ASSERT_EQ(::kill(::getpid(), signo), 0);
    // The wait ends as soon as the listener reports; ten seconds is only the bound for a slow
    // machine.
    EXPECT_EQ(chan_main_block->WaitFor(std::chrono::seconds(10)), std::optional<bool>(true));
    EXPECT_EQ(root.Count("TVTClusterState:InitChanListener: - Termination signal received: " +
                         name + ". Shutting down."),
              1u);
  }
}

TEST(InitTest, SignalBeforeInitWaitsInChanTermAndActsOnceTheListenerRuns) {
  toolchains::process_start::BlockTerminationSignals();
  NodeRootForTest root("worker");
  auto chan_term = std::make_shared<TVTTermChan>(kChanTermCapacity);
  auto chan_main_block = std::make_shared<TVTMainBlockChan>();
  toolchains::process_start::TSignalSubscription subscription(chan_term);
  // Polls for up to 5 s (500 times 10 ms) until neither signal is pending, which means that the
  // subscription has taken them. It returns quietly at the limit, so the checks after it must
  // decide.
  const auto wait_taken = [] {
    sigset_t pending;
    for (int i = 0; i < 500; ++i) {
      sigpending(&pending);
      if (!sigismember(&pending, SIGTERM) && !sigismember(&pending, SIGINT)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  // SIGTERM must sit in ChanTerm before SIGINT is sent; with both pending at once, the order in
  // which they are taken would not be certain.
  for (int i = 0; i < 500 && chan_term->size() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(chan_term->size(), 1u);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);  // finds ChanTerm full: dropped
  wait_taken();
  // Still one entry, now that the second signal has been taken as well.
  ASSERT_EQ(chan_term->size(), 1u);
  // Nothing reads ChanTerm before Init starts the listener, so the node must not have been told to
  // end yet.
  EXPECT_FALSE(chan_main_block->IsSet());

  auto state = root.NewState();
  ASSERT_TRUE(state->Init(root.LogFn(), chan_term, chan_main_block));
  EXPECT_EQ(chan_main_block->WaitFor(std::chrono::seconds(10)), std::optional<bool>(true));
  // Leaves time for a second termination line to show up; without the pause the count of one could
  // pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto lines = root.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Termination") != l.npos; }),
            1);
  // The name shows which signal survived: the first one, SIGTERM, and not the SIGINT that found
  // the channel full.
  EXPECT_EQ(root.Count("TVTClusterState:InitChanListener: - Termination signal received: "
                       "terminated. Shutting down."),
            1u);
}

}  // namespace
}  // namespace vt_cluster_state
