/*
 * Exercises the marks on their own, with no server and no file: which numbers are admitted, which
 * session gives way at the limit, and what survives a round trip through the text.
 */
#include "vt_cluster_daemon/vt_cluster_server/alert_marks.hpp"

#include <gtest/gtest.h>

namespace vt_cluster_server {
namespace {

using vt_common::AlertSequence;

TEST(AlertMarksTest, AdmitsEachNumberOfASessionOnceAndSessionsApart) {
  TVTAlertMarks marks;
  struct Step {
    AlertSequence seq;
    bool admitted;
  };
  // The steps run in order against one object, so each result depends on those before it: after 9
  // is admitted, 7 is refused although it never arrived.
  const Step steps[] = {
      {{1, 5}, true},                    // a session first seen starts where it starts
      {{1, 6}, true},  {{1, 6}, false},  // a resent copy
      {{1, 4}, false}, {{2, 6}, true},   // another session, same number
      {{1, 9}, true},                    // a gap: what arrived is kept
      {{1, 7}, false}, {{1, 10}, true},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(marks.Admit(s.seq), s.admitted) << s.seq.Session << ":" << s.seq.Seq;
  }
  EXPECT_EQ(marks.Mark(1), 10u);
  EXPECT_EQ(marks.Mark(2), 6u);
  EXPECT_EQ(marks.Mark(3), 0u);
}

TEST(AlertMarksTest, ForgetsTheLeastRecentSessionBeyondTheLimit) {
  TVTAlertMarks marks;
  for (uint64_t s = 1; s <= TVTAlertMarks::kMaxSessions; ++s) ASSERT_TRUE(marks.Admit({s, 1}));
  ASSERT_TRUE(marks.Admit({1, 2}));  // session 1 is recent again; 2 is now the oldest
  ASSERT_TRUE(marks.Admit({TVTAlertMarks::kMaxSessions + 1, 1}));
  EXPECT_EQ(marks.Sessions(), TVTAlertMarks::kMaxSessions);
  EXPECT_EQ(marks.Mark(1), 2u);
  EXPECT_EQ(marks.Mark(2), 0u);
  EXPECT_EQ(marks.Mark(3), 1u);
}

TEST(AlertMarksTest, TheFileTextLoadsBackAndBadLinesAreSkipped) {
  TVTAlertMarks marks;
  ASSERT_TRUE(marks.Admit({0xabc, 17}));
  ASSERT_TRUE(marks.Admit({0xdef, 3}));
  TVTAlertMarks restarted;
  // The 0xabc line carries 2, below the loaded 17, and the 0xff line carries 0, so neither changes
  // a mark. The run of x alone fills kMaxFileBytes, which puts the last line beyond what Load
  // reads.
  restarted.Load(marks.Text() + "garbage\n0000000000000abc:2\n00000000000000ff:0\n\n" +
                 std::string(TVTAlertMarks::kMaxFileBytes, 'x') + "\n00000000000000ee:1\n");
  EXPECT_EQ(restarted.Text(), marks.Text());
  EXPECT_FALSE(restarted.Admit({0xabc, 17}));
  EXPECT_TRUE(restarted.Admit({0xabc, 18}));
}

}  // namespace
}  // namespace vt_cluster_server
