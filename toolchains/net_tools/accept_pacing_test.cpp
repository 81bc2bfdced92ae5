/*
 * Drives the accept backoff through a run of shortages, an accept and a new shortage, without
 * sockets or real waiting.
 */
#include "toolchains/net_tools/accept_pacing.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace toolchains::net {
namespace {

using std::chrono::milliseconds;

TEST(AcceptBackoff, PausesDoubleToOneSecondReportOnceAndResetOnAccept) {
  AcceptBackoff backoff;
  std::vector<milliseconds> pauses;
  int starts = 0;
  // Seven shortages go past the cap: after 800 ms doubling would give 1600, which is cut to 1000
  // and stays there.
  for (int i = 0; i < 7; ++i) {
    bool start = false;
    pauses.push_back(backoff.OnShortage(&start));
    starts += start ? 1 : 0;
  }
  EXPECT_EQ(pauses, (std::vector<milliseconds>{
                        milliseconds(100), milliseconds(200), milliseconds(400), milliseconds(800),
                        milliseconds(1000), milliseconds(1000), milliseconds(1000)}));
  EXPECT_EQ(starts, 1) << "one report per run of shortages";
  EXPECT_EQ(backoff.OnAccepted(), 7u);
  EXPECT_EQ(backoff.OnAccepted(), 0u) << "no run open";

  bool start = false;
  // The accept reset the pause as well as the count, so the wait is 100 ms again.
  EXPECT_EQ(backoff.OnShortage(&start), milliseconds(100));
  EXPECT_TRUE(start) << "a new run after an accept";
}

}  // namespace
}  // namespace toolchains::net
