/*
 * Drives HandshakeLimiter through its public calls and compares InUse and InUseBy with the slots
 * still alive. The first two tests walk through refusals, releases and moves on one thread; the
 * last lets four threads take and drop slots while recording the highest number held at once.
 */
#include "toolchains/net_tools/handshake_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace toolchains::net {
namespace {

using Slot = HandshakeLimiter::Slot;

TEST(HandshakeLimiter, OneSourceIsHeldToItsShareAndOthersStillGetSlots) {
  HandshakeLimiter limiter(4, 2);
  Slot a1 = limiter.TryAcquire("10.0.0.1");
  Slot a2 = limiter.TryAcquire("10.0.0.1");
  EXPECT_TRUE(a1 && a2);
  EXPECT_FALSE(limiter.TryAcquire("10.0.0.1")) << "third from one source";
  Slot b1 = limiter.TryAcquire("10.0.0.2");
  Slot b2 = limiter.TryAcquire("10.0.0.2");
  EXPECT_TRUE(b1 && b2);
  EXPECT_FALSE(limiter.TryAcquire("10.0.0.3")) << "total reached";
  EXPECT_EQ(limiter.InUse(), 4u);

  a1.Release();
  a1.Release();  // a second release gives nothing back twice
  EXPECT_EQ(limiter.InUse(), 3u);
  EXPECT_EQ(limiter.InUseBy("10.0.0.1"), 1u);
  EXPECT_TRUE(limiter.TryAcquire("10.0.0.3")) << "the freed slot serves any source";
}

TEST(HandshakeLimiter, SlotsComeBackWhenDestroyedOrMovedOver) {
  HandshakeLimiter limiter(2, 2);
  {
    Slot s = limiter.TryAcquire("a");
    Slot moved = std::move(s);
    EXPECT_FALSE(s);  // NOLINT: moved-from is empty by contract
    EXPECT_EQ(limiter.InUse(), 1u);
    // TryAcquire runs before the assignment releases "a", so two slots are in use for a moment;
    // with a total of 1 the call would return an empty Slot.
    moved = limiter.TryAcquire("b");  // the held one is given back first
    EXPECT_EQ(limiter.InUse(), 1u);
    EXPECT_EQ(limiter.InUseBy("a"), 0u);
  }
  EXPECT_EQ(limiter.InUse(), 0u);
  EXPECT_EQ(limiter.InUseBy("b"), 0u);
}

TEST(HandshakeLimiter, ConcurrentTakersNeverExceedTheBound) {
  HandshakeLimiter limiter(8, 8);
  std::atomic<int> held{0};
  std::atomic<int> worst{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        Slot s = limiter.TryAcquire("src");
        if (!s) continue;
        const int now = ++held;
        int seen = worst.load();
        // A failed exchange reloads seen, so the loop ends once worst is at least now.
        while (now > seen && !worst.compare_exchange_weak(seen, now)) {
        }
        --held;
      }
    });
  }
  // Joins the threads, so the counts below are final.
  threads.clear();
  EXPECT_LE(worst.load(), 8);
  EXPECT_EQ(limiter.InUse(), 0u);
}

}  // namespace
}  // namespace toolchains::net
