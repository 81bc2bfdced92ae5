/*
 * Feeds TVTLineSplitter hand-cut chunks and compares the lines it hands out. The fixture's Feed
 * and Finish copy each line into lines_, since the views end with the callback, and the state of
 * the splitter carries over from one Feed to the next within a test.
 */
#include "vt_relay_daemon/vt_relay_unix_socket_server/line_splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vt_relay_unix_socket_server {
namespace {

class LineSplitterTest : public ::testing::Test {
 protected:
  bool Feed(std::string_view chunk) {
    return splitter_.Feed(chunk, [&](std::string_view line) { lines_.emplace_back(line); });
  }
  void Finish() {
    splitter_.Finish([&](std::string_view line) { lines_.emplace_back(line); });
  }

  // The bound of 16 bytes is what the lengths in the tests below are measured against.
  TVTLineSplitter splitter_{16};
  std::vector<std::string> lines_;
};

TEST_F(LineSplitterTest, TwoLinesAndTheStartOfAThirdGiveTwoLinesUntilTheBreakArrives) {
  EXPECT_FALSE(Feed("one\ntwo\nthr"));
  EXPECT_EQ(lines_, (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(Feed("ee"));
  EXPECT_EQ(lines_.size(), 2u);
  EXPECT_FALSE(Feed("\nfour\n"));
  EXPECT_EQ(lines_, (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(splitter_.UnfinishedSizeForTest(), 0u);
}

TEST_F(LineSplitterTest, EmptyLinesAreSkipped) {
  EXPECT_FALSE(Feed("\n\na\n\n"));
  EXPECT_FALSE(Feed("\nb\n"));
  EXPECT_EQ(lines_, (std::vector<std::string>{"a", "b"}));
}

TEST_F(LineSplitterTest, TheUnfinishedLineIsHandedOutAtTheEnd) {
  EXPECT_FALSE(Feed("a\nlast"));
  Finish();
  EXPECT_EQ(lines_, (std::vector<std::string>{"a", "last"}));
  Finish();  // nothing left
  EXPECT_EQ(lines_.size(), 2u);
}

TEST_F(LineSplitterTest, AnOverlongUnfinishedLineIsDroppedUpToItsBreak) {
  EXPECT_FALSE(Feed("ok\n0123456789"));  // 10 bytes kept
  EXPECT_TRUE(Feed("abcdefgh"));         // 18 > 16: dropped
  EXPECT_EQ(splitter_.UnfinishedSizeForTest(), 0u);
  EXPECT_FALSE(Feed("more of the same line"));  // still skipped, reported once
  // " end" finishes the dropped line, "next" is handled normally again, and "part" stays pending
  // until Finish.
  EXPECT_FALSE(Feed(" end\nnext\npart"));
  Finish();
  EXPECT_EQ(lines_, (std::vector<std::string>{"ok", "next", "part"}));
}

TEST_F(LineSplitterTest, ALineDroppedAtTheEndOfTheStreamIsNotHandedOut) {
  // 20 > 16, so the line is dropped at once and Finish finds the splitter still skipping.
  EXPECT_TRUE(Feed("01234567890123456789"));
  Finish();
  EXPECT_TRUE(lines_.empty());
}

TEST_F(LineSplitterTest, ACompleteLineIsNeverCutByTheBound) {
  const std::string long_line(40, 'x');
  // The break is in the same chunk, so the 40 bytes are never pending and the bound is not
  // consulted.
  EXPECT_FALSE(Feed(long_line + "\n"));
  EXPECT_FALSE(Feed("0123456789"));
  EXPECT_FALSE(Feed("012345\n"));  // 16 kept bytes, then the break: whole
  EXPECT_EQ(lines_, (std::vector<std::string>{long_line, "0123456789012345"}));
}

}  // namespace
}  // namespace vt_relay_unix_socket_server
