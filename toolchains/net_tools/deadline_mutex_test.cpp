#include "toolchains/net_tools/deadline_mutex.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace toolchains::net {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineMutex, WaiterGivesUpAtItsDeadlineAndGetsTheLockOnceReleased) {
  DeadlineMutex mu;
  // The lock results are tested with `if`, where clang's lock checks follow them.
  if (!mu.LockBefore(Deadline())) FAIL() << "an idle lock was refused";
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
  const bool relocked = mu.LockBefore(Deadline::After(0ms));  // the scoped lock let go
  EXPECT_TRUE(relocked);
  if (relocked) mu.Unlock();
}

}  // namespace
}  // namespace toolchains::net
