#include "toolchains/base/bounded_queue.hpp"

#include <gtest/gtest.h>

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
  std::vector<int> got;
  while (got.size() < 1001) got.push_back(q.pop());
  for (int i = 0; i <= 1000; ++i) ASSERT_EQ(got[i], i);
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

TEST(Latch, FirstSetWins) {
  Latch<int> latch;
  EXPECT_FALSE(latch.IsSet());
  EXPECT_EQ(latch.WaitFor(1ms), std::nullopt);
  std::jthread setter([&] { latch.Set(1); });
  EXPECT_EQ(latch.Wait(), 1);
  EXPECT_FALSE(latch.Set(2));
  EXPECT_EQ(latch.Wait(), 1);
}

}  // namespace
}  // namespace toolchains
