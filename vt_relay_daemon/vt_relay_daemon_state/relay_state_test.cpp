/*
 * Runs the relay state against a temporary root directory, with a captured log standing in for the
 * relay's own. The first group of tests writes tevra.conf and the key file, calls Init through the
 * fixture and checks the resulting fields, the error text and the exact log lines. The later tests
 * use the alert queue straight after construction, since it needs no Init. Where a call has to
 * block, it runs in std::async while the test thread changes the file or queue it waits for.
 */
#include "vt_relay_daemon/vt_relay_daemon_state/relay_state.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "vt_relay_daemon/vt_relay_daemon_state/relay_testing.hpp"

namespace vt_relay_daemon_state {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::RelayRootForTest;

class RelayStateTest : public ::testing::Test {
 protected:
  // Hands over shared pointers that the fixture also keeps, so a test can push a signal or watch
  // the latch after Init has returned.
  toolchains::Status Init(TVTRelayState& state) {
    return state.Init(log_.Fn(), chan_term_, chan_main_block_);
  }

  RelayRootForTest root_;
  LogCapture log_;
  std::shared_ptr<TVTRelayTermChan> chan_term_ = std::make_shared<TVTRelayTermChan>(1);
  std::shared_ptr<TVTRelayMainBlockChan> chan_main_block_ =
      std::make_shared<TVTRelayMainBlockChan>();
};

TEST_F(RelayStateTest, AWorkerReadsConfigurationAndKey) {
  root_.WriteConf(testing::WorkerConf());
  root_.WriteKey();
  TVTRelayState state(root_.paths(), RelayRootForTest::FastOpts());
  ASSERT_TRUE(Init(state));
  EXPECT_TRUE(state.IsWorker());
  EXPECT_EQ(state.AESMasterKey, testing::kTestKey);
  EXPECT_TRUE(log_.Lines().empty());
}

// No key file is written here, so a state that tried to read one would fail Init after its three
// attempts. Each round truncates tevra.conf and builds a new state, so nothing carries over from
// the first.
TEST_F(RelayStateTest, AMasterOrAFileWithoutClusterSectionNeedsNoKey) {
  for (const std::string& conf :
       {testing::WorkerConf("master"), std::string("<tevra_config></tevra_config>")}) {
    root_.WriteConf(conf);
    TVTRelayState state(root_.paths(), RelayRootForTest::FastOpts());
    ASSERT_TRUE(Init(state)) << conf;
    EXPECT_FALSE(state.IsWorker());
    EXPECT_TRUE(state.AESMasterKey.empty());
  }
}

TEST_F(RelayStateTest, AMissingConfigurationFails) {
  TVTRelayState state(root_.paths(), RelayRootForTest::FastOpts());
  auto init = Init(state);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().message(), "vt_relay_daemon_state:Init:error - Failed to read tevra.conf");
}

// Three attempts give two waiting lines, 1/3 and 2/3. The third failure has nothing left to wait
// for and shows up only in the returned error.
TEST_F(RelayStateTest, AMissingOrEmptyKeyFailsAfterTheLastAttempt) {
  root_.WriteConf(testing::WorkerConf());
  root_.WriteKey("");  // an empty file does not count
  TVTRelayState state(root_.paths(), RelayRootForTest::FastOpts());
  auto init = Init(state);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().message(),
            "vt_relay_daemon_state:Init:error - Failed to read master communication key from disk "
            "after 3 attempts.");
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{
                "vt_relay_daemon_state:Init:info - Waiting for master communication key (attempt "
                "1/3)",
                "vt_relay_daemon_state:Init:info - Waiting for master communication key (attempt "
                "2/3)"}));
}

TEST_F(RelayStateTest, AKeyThatAppearsWhileWaitingIsReadAndTheAttemptNamed) {
  root_.WriteConf(testing::WorkerConf());
  auto opts = RelayRootForTest::FastOpts();
  // With pauses of 20 ms, 100 attempts leave about two seconds to write the key, where the usual
  // three could run out first.
  opts.KeyAttempts = 100;
  TVTRelayState state(root_.paths(), opts);
  auto init = std::async(std::launch::async, [&] { return Init(state); });
  // Attempt 2 in the log proves that reads have already failed before the key exists. The attempt
  // that finally succeeds depends on timing, so the checks below leave its number open.
  ASSERT_TRUE(log_.WaitFor(
      "vt_relay_daemon_state:Init:info - Waiting for master communication key (attempt 2/100)"));
  root_.WriteKey();
  ASSERT_TRUE(init.get());
  EXPECT_EQ(state.AESMasterKey, testing::kTestKey);
  const auto lines = log_.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with(
      "vt_relay_daemon_state:Init:info - Read master communication key after "))
      << lines.back();
  EXPECT_TRUE(lines.back().ends_with(" attempts"));
}

TEST_F(RelayStateTest, ATerminationSignalRaisesChanMainBlock) {
  // A master needs no key, so the termination line is the only one the log may hold at the end.
  root_.WriteConf(testing::WorkerConf("master"));
  TVTRelayState state(root_.paths(), RelayRootForTest::FastOpts());
  ASSERT_TRUE(Init(state));
  // Init alone must not raise the latch; otherwise the wait after the push would prove nothing.
  EXPECT_FALSE(chan_main_block_->WaitFor(50ms).has_value());
  ASSERT_TRUE(chan_term_->try_push(SIGTERM));
  EXPECT_TRUE(chan_main_block_->WaitFor(5s).has_value());
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"TVTRelayState:InitChanListener: - Termination "
                                                    "signal received. Shutting down."}));
}

TEST_F(RelayStateTest, AlertsComeOutWholeAndInOrder) {
  TVTRelayState state(root_.paths(), RelayRootForTest::FastOpts());
  EXPECT_TRUE(state.TakeAlerts(1ms).empty());
  ASSERT_TRUE(state.AddAlerts({"a", "b"}));
  ASSERT_TRUE(state.AddAlerts({"c"}));
  // Two separate adds come out in one take, joined in the order they were added.
  EXPECT_EQ(state.TakeAlerts(1ms), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(state.TakeAlerts(1ms).empty());
}

TEST_F(RelayStateTest, AFullQueueHoldsTheProducerUntilItIsTaken) {
  auto opts = RelayRootForTest::FastOpts();
  opts.MaxQueuedBytes = 1;  // one alert fills it
  TVTRelayState state(root_.paths(), opts);
  // The bound is checked before appending, not against the new size: the empty queue accepts these
  // 5 bytes although the limit is 1. The next producer then finds 5 >= 1 and waits.
  ASSERT_TRUE(state.AddAlerts({"first"}));
  auto second = std::async(std::launch::async, [&] { return state.AddAlerts({"second"}); });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(state.TakeAlerts(1ms), (std::vector<std::string>{"first"}));
  // Waiting for the result first guarantees that the alert is queued before the take below looks
  // for it.
  EXPECT_TRUE(second.get());
  EXPECT_EQ(state.TakeAlerts(1ms), (std::vector<std::string>{"second"}));

  ASSERT_TRUE(state.AddAlerts({"third"}));
  auto stopped = std::async(std::launch::async, [&] { return state.AddAlerts({"fourth"}); });
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  // Nobody takes "third", so only the stop can release this producer, which must then report that
  // nothing was appended.
  state.Stop();
  EXPECT_FALSE(stopped.get());
}

TEST_F(RelayStateTest, TakeAlertsWakesAsSoonAsAnAlertArrives) {
  TVTRelayState state(root_.paths(), RelayRootForTest::FastOpts());
  auto taken = std::async(std::launch::async, [&] { return state.TakeAlerts(10s); });
  // Gives the other thread time to enter its wait. If it is slower than that, it finds the alert
  // already queued and the test still passes.
  std::this_thread::sleep_for(20ms);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(state.AddAlerts({"x"}));
  EXPECT_EQ(taken.get(), (std::vector<std::string>{"x"}));
  // The limit lies well below the 10 s wait, so a consumer that slept through to its time-out
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace vt_relay_daemon_state
