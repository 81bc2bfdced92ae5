#include "toolchains/net_tools/deadline_mutex.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace toolchains::net {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineMutex, WaiterGivesUpAtItsDeadlineAndGetsTheLockOnceReleased) {
  DeadlineMutex mu;
  ASSERT_TRUE(mu.LockBefore(Deadline()));
  bool late = true;
  bool waited = false;
  std::thread other([&] {
    late = DeadlineLock(&mu, Deadline::After(20ms)).owns();
    DeadlineLock lock(&mu, Deadline::After(5s));
    waited = lock.owns();
  });
  std::this_thread::sleep_for(60ms);
  mu.Unlock();
  other.join();
  EXPECT_FALSE(late);
  EXPECT_TRUE(waited);
  EXPECT_TRUE(mu.LockBefore(Deadline::After(0ms)));  // the scoped lock let go
}

}  // namespace
}  // namespace toolchains::net
