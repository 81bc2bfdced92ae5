/*
 * Exercises ThreadGroup and SleepFor with real threads and short real sleeps. Upper time limits
 * well below the requested waits show that a stop cuts a wait short, and counters written by the
 * bodies show which of them ran.
 */
#include "toolchains/base/thread_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

namespace toolchains {
namespace {

using namespace std::chrono_literals;

TEST(ThreadGroup, StopEndsWaitingThreadsAndJoinsThoseSpawnedByThreads) {
  ThreadGroup group;
  std::atomic<int> ended{0};
  auto waiter = [&](std::stop_token st) {
    // SleepFor returns true after a full 10 s and false on a stop, so only a stop ends this loop
    // and lets the counter rise.
    while (SleepFor(st, 10s)) {
    }
    ++ended;
  };
  ASSERT_TRUE(group.Spawn([&](std::stop_token st) {
    EXPECT_TRUE(group.Spawn(waiter));
    waiter(st);
  }));
  // Gives the first body time to spawn the second waiter; after the stop that Spawn would be
  // refused and its expectation would fail.
  std::this_thread::sleep_for(20ms);
  const auto start = std::chrono::steady_clock::now();
  group.RequestStop();
  group.JoinAll();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(ended.load(), 2);
  EXPECT_FALSE(group.Spawn([](std::stop_token) {}));
}

TEST(ThreadGroup, FinishedThreadsAreJoinedByTheNextSpawn) {
  ThreadGroup group;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(group.Spawn([](std::stop_token) {}));
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(group.Spawn([](std::stop_token) {}));
  // The last Spawn joins the threads that have recorded their end. The new thread may remain, and
  // the bound leaves room for one more.
  EXPECT_LE(group.SizeForTest(), 2u);
}

TEST(ThreadGroup, AThrowingBodyEndsOnlyItsThread) {
  ThreadGroup group;
  std::atomic<bool> other_ran{false};
  ASSERT_TRUE(group.Spawn([](std::stop_token) { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(group.Spawn([&](std::stop_token) { other_ran = true; }));
  // JoinAll requests no stop, so both bodies run to their end before the flag is read.
  group.JoinAll();
  EXPECT_TRUE(other_ran.load());
}

// The counter is declared outside the inner block so that it outlives the group whose threads
// write to it.
TEST(ThreadGroup, AThreadStoppedDuringItsPauseNeverRunsItsBody) {
  std::atomic<int> runs{0};
  const auto started = std::chrono::steady_clock::now();
  {
    ThreadGroup group;
    ASSERT_TRUE(group.Start(
        "paused", [&](std::stop_token) { ++runs; }, 10s));
    ASSERT_TRUE(group.Start("at-once", [&](std::stop_token stop) {
      ++runs;
      while (SleepFor(stop, 1h)) {
      }
    }));
    std::this_thread::sleep_for(50ms);
    // Only the undelayed body has counted by now; the other thread is still in its 10 s pause.
    EXPECT_EQ(runs.load(), 1);
  }  // destruction stops and joins both without waiting out the pause
  EXPECT_EQ(runs.load(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(ThreadGroup, AnEscapedExceptionIsReportedWithTheThreadName) {
  // The mutex and the text outlive the group, because the callback uses them from the group's
  // thread.
  std::mutex mu;
  std::string report;
  {
    ThreadGroup group([&](std::string_view thread, std::string_view what) {
      std::lock_guard lock(mu);
      report = std::string(thread) + ": " + std::string(what);
    });
    ASSERT_TRUE(
        group.Start("thrower", [](std::stop_token) { throw std::runtime_error("bad cycle"); }));
    group.JoinAll();
  }
  // Read without the lock, which is fine once the thread that wrote it has been joined.
  EXPECT_EQ(report, "thrower: bad cycle");
}

TEST(SleepFor, SleepsTheWholeDurationWithoutAStop) {
  std::stop_source source;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(SleepFor(source.get_token(), 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

}  // namespace
}  // namespace toolchains
