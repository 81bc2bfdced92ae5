/*
 * Checks the decision function against a table of lock states, ages and gathering flags, with
 * fixed times instead of the real clock.
 */
#include "vt_cluster_daemon/vt_cluster_state/table_lock.hpp"

#include <gtest/gtest.h>

namespace vt_cluster_state {
namespace {

using std::chrono::seconds;
using TC = TVTTableCheck;

TEST(TableLockTest, DecisionTable) {
  // An arbitrary fixed moment. Both states are locked at t0 and the call passes t0 plus `elapsed`,
  // so `elapsed` is exactly the age being judged.
  const auto t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  const TVTTableCheckPeriods periods{seconds(60), seconds(300)};
  const auto locked = TVTDBTableLockState{std::string(kTableLocked), t0};
  const auto unlocked = TVTDBTableLockState{std::string(kTableUnlocked), t0};
  struct Case {
    const char* name;
    std::optional<TVTDBTableLockState> state;
    seconds elapsed;
    bool gathering;
    TC want;
  };
  // Each limit is tried on the limit and one second past it: 300 and 301 s for a lock, 60 and 61 s
  // for a recheck. The gathering cases repeat states that would otherwise send.
  const Case cases[] = {
      {"none", std::nullopt, seconds(0), false, TC::kSendFirst},
      {"none, rows gathering", std::nullopt, seconds(0), true, TC::kSkipWaiting},
      {"locked just now", locked, seconds(0), false, TC::kSkipLocked},
      {"locked at the deadline", locked, seconds(300), false, TC::kSkipLocked},
      {"locked past the deadline", locked, seconds(301), false, TC::kSendLockExpired},
      {"locked past the deadline, rows gathering", locked, seconds(900), true, TC::kSkipWaiting},
      {"unlocked under 60 s", unlocked, seconds(59), false, TC::kSkipRecent},
      {"unlocked at 60 s", unlocked, seconds(60), false, TC::kSkipRecent},
      {"unlocked over 60 s", unlocked, seconds(61), false, TC::kSendUnlocked},
      {"unlocked over 60 s, rows gathering", unlocked, seconds(61), true, TC::kSkipWaiting},
  };
  for (const Case& c : cases) {
    // The case name is printed on failure, since the loop gives every case the same source
    // position.
    EXPECT_EQ(DecideTableCheck(c.state, t0 + c.elapsed, c.gathering, periods), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vt_cluster_state
