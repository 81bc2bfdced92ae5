/*
 * Exercises the queue and the latch with real threads, covering order, capacity, time-outs and
 * stop requests. Threads are declared after the objects they use, so the jthread destructors join
 * them before those objects go away. Elapsed time is only compared with generous bounds, far above
 * the 20 ms delays and below the 10 s time-outs, so a slow machine does not fail the tests.
 */
#include "toolchains/base/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace toolchains {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, KeepsOrderAndRefusesWhenFull) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.try_push(1));
  EXPECT_TRUE(q.try_push(2));
  EXPECT_FALSE(q.try_push(3));
  // Nobody takes an item meanwhile, so this waits out its 10 ms; the refused 3 must not turn up in
  // the pops below.
  EXPECT_FALSE(q.push_for(3, 10ms));
  EXPECT_EQ(q.try_pop(), 1);
  EXPECT_EQ(q.pop_for(10ms), 2);
  EXPECT_EQ(q.try_pop(), std::nullopt);
  EXPECT_EQ(q.pop_for(5ms), std::nullopt);
}

TEST(BoundedQueue, BlockedProducerResumesWhenConsumerTakes) {
  BoundedQueue<int> q(1);
  q.push(0);
  std::jthread producer([&] {
    for (int i = 1; i <= 1000; ++i) q.push(i);
  });
  // Takes exactly what is pushed: with fewer, the producer could stay blocked and its join would
  // hang; one more pop would wait forever.
  std::vector<int> got;
  while (got.size() < 1001) got.push_back(q.pop());
  for (int i = 0; i <= 1000; ++i) ASSERT_EQ(got[i], i);
}

// Taking several at once keeps their order, takes no more than asked, and
// frees room for every producer that waits for it.
TEST(BoundedQueue, TryPopManyTakesInOrderUpToTheLimitAndWakesProducers) {
  BoundedQueue<int> q(4);
  for (int i = 0; i < 4; ++i) q.push(i);
  std::jthread p1([&] { q.push(4); });
  std::jthread p2([&] { q.push(5); });
  std::vector<int> got;
  EXPECT_EQ(q.try_pop_many(got, 3), 3u);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  // Both joins need the take above to wake every waiting producer, because a push signals
  // consumers only. They also ensure that 3, 4 and 5 are all queued before the next take.
  p1.join();
  p2.join();
  EXPECT_EQ(q.try_pop_many(got, 10), 3u);
  EXPECT_EQ(got.size(), 6u);
  // Only 3 has a fixed place; 4 and 5 may arrive in either order.
  EXPECT_EQ(got[3], 3);
  EXPECT_EQ(q.try_pop_many(got, 10), 0u);
}

TEST(BoundedQueue, PopForWakesAsSoonAsAnItemArrives) {
  BoundedQueue<int> q(4);
  std::jthread producer([&] {
    std::this_thread::sleep_for(20ms);
    q.push(7);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.pop_for(10s), 7);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A waiting consumer or producer ends as soon as its stop is requested, long
// before its time-out; a stopped producer keeps its item; an item already
// there wins over the stop.
TEST(BoundedQueue, WaitsEndOnAStopRequest) {
  const auto stopped_after = [](std::stop_source& source) {
    return std::jthread([&source] {
      std::this_thread::sleep_for(20ms);
      source.request_stop();
    });
  };
  BoundedQueue<std::string> q(1);
  const auto start = std::chrono::steady_clock::now();
  {
    std::stop_source source;
    auto stopper = stopped_after(source);
    EXPECT_EQ(q.pop(source.get_token()), std::nullopt);
  }
  {
    std::stop_source source;
    auto stopper = stopped_after(source);
    EXPECT_EQ(q.pop_for(10s, source.get_token()), std::nullopt);
  }
  ASSERT_TRUE(q.try_push("first"));
  {
    std::stop_source source;
    auto stopper = stopped_after(source);
    std::string item = "second";
    // The item is taken by rvalue reference and moved from only once there is room, so the caller
    // still has it after a stop.
    EXPECT_FALSE(q.push(std::move(item), source.get_token()));
    EXPECT_EQ(item, "second");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  std::stop_source stopped;
  stopped.request_stop();
  // With the stop already requested, each call still succeeds because its condition holds at once:
  // first an item is there, then there is room, then an item again.
  EXPECT_EQ(q.pop(stopped.get_token()), "first");
  std::string item = "third";
  EXPECT_TRUE(q.push(std::move(item), stopped.get_token()));
  EXPECT_EQ(q.pop_for(10s, stopped.get_token()), "third");
}

TEST(BoundedQueue, StopAwareWaitsWakeForItemsAndRoom) {
  BoundedQueue<int> q(1);
  std::stop_source never;
  std::jthread producer([&] {
    // The copy int{i} is needed because this overload takes an rvalue, and the loop still uses i.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q.push(int{i}, never.get_token()));
  });
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(i % 2 == 0 ? q.pop(never.get_token()) : q.pop_for(10s, never.get_token()), i);
  }
}

TEST(Latch, FirstSetWins) {
  Latch<int> latch;
  EXPECT_FALSE(latch.IsSet());
  EXPECT_EQ(latch.WaitFor(1ms), std::nullopt);
  std::jthread setter([&] { latch.Set(1); });
  // Returns 1 whether the setter runs before or after the wait begins, and guarantees that the
  // Set(2) below comes second.
  EXPECT_EQ(latch.Wait(), 1);
  EXPECT_FALSE(latch.Set(2));
  EXPECT_EQ(latch.Wait(), 1);
}

}  // namespace
}  // namespace toolchains
