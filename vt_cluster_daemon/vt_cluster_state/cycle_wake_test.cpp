// The early wake of a periodic thread: a request shortens the current
// sleep once, requests before the wake share it, and a stop ends it.
#include "vt_cluster_daemon/vt_cluster_state/cycle_wake.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vt_cluster_state {
namespace {

using namespace std::chrono_literals;
using Clock = TVTCycleWake::Clock;

// How long one Sleep of `period` lasted.
Clock::duration Slept(TVTCycleWake& wake, Clock::duration period) {
  std::stop_source stop;
  const auto start = Clock::now();
  EXPECT_TRUE(wake.Sleep(stop.get_token(), period));
  return Clock::now() - start;
}

TEST(CycleWakeTest, ARequestEndsOneSleepEarlyAndRequestsBeforeTheWakeShareIt) {
  TVTCycleWake wake;
  EXPECT_GE(Slept(wake, 50ms), 50ms) << "no request: the whole period";

  std::jthread joins([&] {
    std::this_thread::sleep_for(30ms);
    for (int i = 0; i < 3; ++i) wake.RequestIn(20ms);
  });
  EXPECT_LT(Slept(wake, 1h), 10s);
  joins.join();
  EXPECT_GE(Slept(wake, 200ms), 200ms) << "the requests were used up by one wake";

  wake.RequestIn(0ms);  // asked while the thread was busy with its cycle
  EXPECT_LT(Slept(wake, 1h), 10s);
  wake.RequestIn(1h);  // later than the period: the periodic cycle answers it
  EXPECT_GE(Slept(wake, 50ms), 50ms);
  EXPECT_GE(Slept(wake, 50ms), 50ms);
}

TEST(CycleWakeTest, AStopEndsTheSleep) {
  TVTCycleWake wake;
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  const auto start = Clock::now();
  EXPECT_FALSE(wake.Sleep(stop.get_token(), 1h));
  EXPECT_LT(Clock::now() - start, 10s);
}

}  // namespace
}  // namespace vt_cluster_state
