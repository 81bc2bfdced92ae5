// The state's thread group: pauses, stops and escaped exceptions.
#include "vt_cluster_daemon/vt_cluster_state/state_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

namespace vt_cluster_state {
namespace {

using namespace std::chrono_literals;

TEST(ThreadGroupTest, APausedThreadStoppedDuringItsPauseNeverRunsItsBody) {
  std::atomic<int> runs{0};
  const auto started = std::chrono::steady_clock::now();
  {
    TVTThreadGroup group;
    // The pause is far longer than the test, so a second run could only come from a body started
    // despite the stop.
    group.Start(
        "paused", [&](std::stop_token) { ++runs; }, 10s);
    group.Start("at-once", [&](std::stop_token stop) {
      ++runs;
      while (SleepFor(stop, 1h)) {
      }
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs.load(), 1);
  }  // destruction stops and joins both without waiting out the pauses
  EXPECT_EQ(runs.load(), 1);
  // The limit of 5 s is below both the 10 s pause and the 1 h sleep, so passing it proves that
  // both were cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(ThreadGroupTest, AnEscapedExceptionIsReportedWithTheThreadName) {
  std::mutex mu;
  std::string report;
  {
    // The callback runs on the throwing thread, and Join makes sure it has finished before report
    // is read.
    TVTThreadGroup group([&](std::string_view thread, std::string_view what) {
      std::lock_guard lock(mu);
      report = std::string(thread) + ": " + std::string(what);
    });
    group.Start("thrower", [](std::stop_token) { throw std::runtime_error("bad cycle"); });
    group.Join();
  }
  EXPECT_EQ(report, "thrower: bad cycle");
}

TEST(ThreadGroupTest, SleepForRunsItsFullTimeWhenNotStopped) {
  std::stop_source source;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(SleepFor(source.get_token(), 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  // The stop comes before the wait begins, so SleepFor must return false at once instead of
  // sleeping for an hour.
  source.request_stop();
  EXPECT_FALSE(SleepFor(source.get_token(), 1h));
}

}  // namespace
}  // namespace vt_cluster_state
