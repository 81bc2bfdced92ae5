/*
 * Feeds chunks of length-prefixed Base64 text to the reassembler and checks the status, the
 * message and the pending state that follow. One table of chunk sequences runs through both the
 * fast and the regex path, and random chunks then check that the two agree on input the table
 * leaves out. Further tests cover large frames cut at read boundaries, the memory held for a frame
 * that announces more than it sends, the lines logged for outcomes, and the number parser. A
 * reassembler keeps state between calls to Feed, so chunk order matters and a new sequence starts
 * with a fresh one.
 */
#include "vt_common/frame_reassembler.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "toolchains/base/base64.hpp"
#include "vt_common/frame.hpp"
#include "vt_common/reassembly_lines.hpp"
#include "vt_common/vt_common_typedef/interaction.hpp"

namespace vt_common {
namespace {

using S = FeedStatus;

// One call to Feed and what it must return. The defaults are expectations too: a step without a
// message requires an empty one, and a step without dropped requires that no pending text was
// discarded.
struct Step {
  std::string chunk;
  FeedStatus status;
  bool dropped = false;
  std::string message = "";
};

// The steps share one reassembler, so a status depends on the chunks before it.
struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Chunk sequences with the outcome of every chunk. Run through the fast
// path and the RE2-only path alike.
const std::vector<Case>& Cases() {
  // Lengths count the characters after the colon: 8:QUJD holds 4 of 8 and waits, RUZH completes
  // it, while RUZHSA== would bring it to 12 and overflow. Signs differ: -4 is read as a length
  // that any text exceeds, whereas the plus of +5:QUJD joins the text and makes the five
  // characters +QUJD. A chunk that starts a new frame displaces the pending one even when its own
  // length is bad, hence dropped together with kBadLength.
  static const std::vector<Case> cases = {
      {"one chunk, one message", {{"4:QUJD", S::kComplete, false, "QUJD"}}},
      {"two chunks", {{"8:QUJD", S::kPartial}, {"RUZH", S::kComplete, false, "QUJDRUZH"}}},
      {"blanks around the colon", {{"12 : QUJDRUZHSUpL", S::kComplete, false, "QUJDRUZHSUpL"}}},
      {"tab after the colon", {{"7:\tQUJDRUZ", S::kComplete, false, "QUJDRUZ"}}},
      {"leading zeros", {{"0012:QUJDRUZHSUpL", S::kComplete, false, "QUJDRUZHSUpL"}}},
      {"announced less than sent", {{"3:QUJD", S::kOverflow}}},
      {"continuation overshoots", {{"8:QUJD", S::kPartial}, {"RUZHSA==", S::kOverflow}}},
      {"continuation with nothing pending", {{"QUJD", S::kOrphanContinuation}}},
      {"digits alone are a continuation", {{"1234", S::kOrphanContinuation}}},
      {"line feed in a continuation", {{"8:QUJD", S::kPartial}, {"RU\nZH", S::kInvalidData}}},
      {"new frame while one is pending",
       {{"8:QUJD", S::kPartial}, {"12:QUJDRUZHSUpL", S::kComplete, true, "QUJDRUZHSUpL"}}},
      {"new frame with a bad length while one is pending",
       {{"8:QUJD", S::kPartial}, {"x4:QUJD", S::kBadLength, true}}},
      {"trailing line feed spoils the length", {{"4:QUJD\n", S::kBadLength}}},
      {"leading tab spoils the length", {{"\t4:QUJD", S::kBadLength}}},
      {"two frame starts in one chunk", {{"2:QQ 2:QQ", S::kBadLength}}},
      {"frame glued to the next", {{"4:QUJD4:QUJD", S::kBadLength}}},
      {"length beyond 64 bits", {{"99999999999999999999:QUJD", S::kBadLength}}},
      {"length beyond the bound", {{"67108865:QUJD", S::kBadLength}}},
      {"length at the bound", {{"67108864:QUJD", S::kPartial}}},
      {"minus sign reads as a negative length", {{"-4:QUJD", S::kOverflow}}},
      {"plus sign is read with the text", {{"+5:QUJD", S::kComplete, false, "+QUJD"}}},
      {"plain words", {{"hello world", S::kInvalidData}}},
      {"colon without digits", {{":QUJD", S::kInvalidData}}},
      {"colon without text", {{"4:", S::kInvalidData}}},
      {"empty chunk changes nothing",
       {{"8:QUJD", S::kPartial}, {"", S::kPartial}, {"RUZH", S::kComplete, false, "QUJDRUZH"}}},
      {"failure leaves a fresh state",
       {{"QUJD", S::kOrphanContinuation}, {"4:QUJD", S::kComplete, false, "QUJD"}}},
      {"message after a message",
       {{"4:QUJD", S::kComplete, false, "QUJD"},
        {"8:RUZH", S::kPartial},
        {"SUpL", S::kComplete, false, "RUZHSUpL"},
        {"QUJD", S::kOrphanContinuation}}},
  };
  return cases;
}

// Takes a factory, not an object, because each case must begin with nothing pending. Lambdas
// without captures convert to this pointer type.
void RunCases(FrameReassembler (*make)()) {
  for (const Case& c : Cases()) {
    FrameReassembler r = make();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const FeedOutcome got = r.Feed(step.chunk);
      EXPECT_EQ(got.status, step.status) << c.name << ", chunk " << i;
      EXPECT_EQ(got.dropped_pending, step.dropped) << c.name << ", chunk " << i;
      EXPECT_EQ(got.message, step.message) << c.name << ", chunk " << i;
      // Relies on the order of the FeedStatus enumerators: a status at or after kBadLength is
      // expected to stop the receiver, so a new enumerator has to go on the right side of it.
      EXPECT_EQ(got.StopsReceiving(), step.status >= S::kBadLength);
    }
  }
}

TEST(FrameReassembler, FastPathFollowsTheRules) {
  RunCases([] { return FrameReassembler(); });
}

TEST(FrameReassembler, RegexPathFollowsTheRules) {
  RunCases([] { return FrameReassembler::RegexOnlyForTest(); });
}

TEST(FrameReassembler, FastAndRegexPathsAgreeOnRandomChunks) {
  // Colon and blank are listed twice, so each is drawn 2 times in 25 on average and frame starts
  // turn up more often.
  static constexpr std::string_view kAlphabet = "0123456789::  \t\nQUJD=+/-x";
  // The fixed seed draws the same chunks on every run, so a failure can be repeated.
  std::mt19937 rng(2024);
  for (int run = 0; run < 20000; ++run) {
    FrameReassembler fast;
    FrameReassembler slow = FrameReassembler::RegexOnlyForTest();
    // Six chunks go to the same pair, which also exposes disagreements that need leftover state.
    // ASSERT ends the test at the first one, as later chunks would start from different states.
    for (int k = 0; k < 6; ++k) {
      std::string chunk(1 + rng() % 12, ' ');
      for (auto& ch : chunk) ch = kAlphabet[rng() % kAlphabet.size()];
      const FeedOutcome a = fast.Feed(chunk);
      const FeedOutcome b = slow.Feed(chunk);
      ASSERT_EQ(a.status, b.status) << chunk;
      ASSERT_EQ(a.dropped_pending, b.dropped_pending) << chunk;
      ASSERT_EQ(a.message, b.message) << chunk;
      ASSERT_EQ(fast.pending(), slow.pending()) << chunk;
    }
  }
}

TEST(FrameReassembler, GoldenFrameArrivesInOneRead) {
  // The JSON is 43 bytes, which Base64 rounds up to 15 groups of 4 characters: the announced 60.
  const std::string frame = "60:eyJmbGFnIjoic3luY19pbml0X2tleXNfcmVhZHkiLCJkYXRhIjpudWxsfQ==";
  FrameReassembler r;
  const FeedOutcome got = r.Feed(frame);
  ASSERT_EQ(got.status, S::kComplete);
  const std::string json = toolchains::base64::Decode(got.message).value();
  auto envelope = vt_common_typedef::UnmarshalInteraction(json);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->interaction.Flag, "sync_init_keys_ready");
  EXPECT_FALSE(envelope->interaction.Data.has_value());
}

// The JSON of this envelope is 14136 bytes, so its Base64 text has 18848 characters and the frame
// 18854 with its prefix. The reads are therefore 8192, 8192 and 2470 bytes, and only the last may
// complete the message.
TEST(FrameReassembler, FrameSplitIntoReadsOf8192IsCompleteAfterTheLast) {
  const std::string frame = EncodeInteraction(
      {"alert_data", std::vector<std::string>{std::string(14000, 'a'), std::string(100, 'b')}});
  ASSERT_GT(frame.size(), 2u * 8192);
  const std::string_view text = std::string_view(frame).substr(frame.find(':') + 1);
  FrameReassembler r;
  EXPECT_EQ(r.Feed(std::string_view(frame).substr(0, 8192)).status, S::kPartial);
  EXPECT_TRUE(r.pending());
  EXPECT_EQ(r.Feed(std::string_view(frame).substr(8192, 8192)).status, S::kPartial);
  const FeedOutcome last = r.Feed(std::string_view(frame).substr(16384));
  ASSERT_EQ(last.status, S::kComplete);
  EXPECT_EQ(last.message, text);
  EXPECT_FALSE(r.pending());
}

// After the opening 4 characters, two blocks make 16388 of the 20000 announced; the third would
// make 24580 and must fail, leaving nothing pending.
TEST(FrameReassembler, PeerCannotMakeItHoldMoreThanAnnounced) {
  FrameReassembler r;
  ASSERT_EQ(r.Feed("20000:QUJD").status, S::kPartial);
  const std::string block(8192, 'A');
  EXPECT_EQ(r.Feed(block).status, S::kPartial);
  EXPECT_EQ(r.Feed(block).status, S::kPartial);
  EXPECT_EQ(r.Feed(block).status, S::kOverflow);
  EXPECT_FALSE(r.pending());
  EXPECT_EQ(r.Feed(std::to_string(kMaxFrameLength + 1) + ":QUJD").status, S::kBadLength);
}

TEST(FrameReassembler, BufferGrowsWithTheTextThatArrivesNotWithTheAnnouncement) {
  for (bool regex_only : {false, true}) {
    SCOPED_TRACE(regex_only ? "regex path" : "fast path");
    FrameReassembler r = regex_only ? FrameReassembler::RegexOnlyForTest() : FrameReassembler();
    // The text has padding in its middle and is still accepted, so well-formed Base64 is not
    // something a kPartial status promises.
    ASSERT_EQ(r.Feed(std::to_string(kMaxFrameLength) + ":QUJDRA==AB").status, S::kPartial);
    EXPECT_LE(r.BufferCapacityForTest(), 64u);

    // Chunk by chunk, the buffer stays within twice what arrived (plus a
    // read), never near the 64 MiB announced.
    const std::string block(8192, 'A');
    // Starts with the ten characters of the opening chunk. The 256 blocks add 2 MiB, far below the
    // announcement, so each Feed stays partial.
    size_t received = 10;
    for (int i = 0; i < 256; ++i) {
      ASSERT_EQ(r.Feed(block).status, S::kPartial);
      received += block.size();
      ASSERT_LE(r.BufferCapacityForTest(), 2 * received + block.size()) << received;
    }
  }
  // Nor above the announced length when the message completes.
  FrameReassembler r;
  // 24586 characters: the opening ten plus three blocks, so the third block ends the message
  // exactly.
  const int64_t announced = 3 * 8192 + 10;
  ASSERT_EQ(r.Feed(std::to_string(announced) + ":QUJDRA==AB").status, S::kPartial);
  const std::string block(8192, 'A');
  ASSERT_EQ(r.Feed(block).status, S::kPartial);
  ASSERT_EQ(r.Feed(block).status, S::kPartial);
  const FeedOutcome last = r.Feed(block);
  ASSERT_EQ(last.status, S::kComplete);
  EXPECT_EQ(last.message.size(), static_cast<size_t>(announced));
  EXPECT_LE(r.BufferCapacityForTest(), static_cast<size_t>(announced) + 16);
}

// Only drops and failures are logged here: the first and third chunks leave a partial frame and
// add no line. One outcome can yield two lines, as the fourth chunk shows, with the drop first.
TEST(FrameReassembler, ListenerLogsTheDroppedMessageThenTheFailure) {
  std::vector<std::pair<int, std::string>> logged;
  // The text arrives as a view, so it is copied to outlast the call.
  const toolchains::LogFn log = [&](int id, std::string_view text) {
    logged.emplace_back(id, std::string(text));
  };
  FrameReassembler r;
  for (std::string_view chunk : {"8:QUJD", "4:QUJD", "8:QUJD", "x9:QUJD"}) {
    LogReassemblyOutcome(kListenerReassemblyLines, r.Feed(chunk), log);
  }
  const std::string new_message =
      "TVTClusterServer:BranchReceiver:error - New message detected, with incomplete previous "
      "message, clearing previous fragments...";
  const std::vector<std::pair<int, std::string>> want = {
      {0, new_message},  // the second chunk completes a new message: logged, goes on
      {0, new_message},  // the fourth drops the third's message, then fails
      {0, "TVTClusterServer:BranchReceiver:error - Failed to parse message size..."},
  };
  EXPECT_EQ(logged, want);
}

// Each sequence fails on its last chunk and must log exactly one line; the partial chunk before
// the invalid one logs nothing.
TEST(FrameReassembler, WorkerLinkLogsEachFailureWithItsLine) {
  const struct {
    std::vector<std::string_view> chunks;
    std::string_view line;
  } cases[] = {
      {{"QUJD"},
       "TVTClusterClient:OutClientReceiver:error - Received raw data with no previous fragment "
       "information present. Disregarding fragment and clearing buffers..."},
      {{"8:QUJD", "A\n"},
       "TVTClusterClient:OutClientReceiver:error - Invalid data detected. Disregarding fragment "
       "and clearing buffers..."},
      {{"3:QUJD"},
       "TVTClusterClient:OutClientReceiver:error - Fragment size exceeded initial incoming "
       "message size parse... Disregarding, and clearing buffers..."},
      {{"4:QUJD "}, "TVTClusterClient:OutClientReceiver:error - Failed to parse message size..."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> logged;
    FrameReassembler r;
    for (auto chunk : c.chunks) {
      LogReassemblyOutcome(kWorkerLinkReassemblyLines, r.Feed(chunk),
                           [&](int, std::string_view text) { logged.emplace_back(text); });
    }
    EXPECT_EQ(logged, std::vector<std::string>{std::string(c.line)});
  }
}

// The whole text must be a number that fits 64 signed bits: INT64_MAX passes and one more fails.
// This range is wider than what Feed accepts, which applies kMaxFrameLength as well.
TEST(FrameReassembler, LengthIsReadLikeADecimalInteger) {
  const std::pair<std::string_view, int64_t> good[] = {
      {"0", 0}, {"12", 12}, {"+7", 7}, {"-3", -3}, {"007", 7}, {"9223372036854775807", INT64_MAX}};
  for (const auto& [text, want] : good) {
    // Starts at a value no case wants, so a parser that reports success without storing a result
    // is caught, even for 0.
    int64_t v = -1;
    ASSERT_TRUE(ParseFrameLength(text, &v)) << text;
    EXPECT_EQ(v, want) << text;
  }
  for (std::string_view text : {"", "+", "-", "1 2", "1\n", "0x10", "9223372036854775808", "+-1"}) {
    int64_t v = 0;
    EXPECT_FALSE(ParseFrameLength(text, &v)) << text;
  }
}

}  // namespace
}  // namespace vt_common
