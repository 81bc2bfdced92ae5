// The shared receiving loop over in-memory connections: what it hands on,
// and each way it ends.
#include "vt_common/receive_loop.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "toolchains/base/base64.hpp"
#include "toolchains/net_tools/mem_conn.hpp"
#include "vt_common/frame.hpp"

namespace vt_common {
namespace {

using namespace std::chrono_literals;
namespace net = toolchains::net;

// Drives the loop over an in-memory pair: the test writes as the peer through pair_.a, and the
// loop reads pair_.b. The callbacks store what they receive in lines_ and messages_, which the
// tests read after Run has returned.
class ReceiveLoopTest : public ::testing::Test {
 protected:
  ReceiveOutcome Run(const ReceiveOptions& options, std::stop_token stop = {}) {
    return RunReceiveLoop(
        *pair_.b, options, kListenerReassemblyLines,
        [this](int, std::string_view line) { lines_.emplace_back(line); },
        [this](std::string_view m) {
          messages_.emplace_back(m);
          // Returning false is how a callback refuses a message. The message is recorded first, so
          // a refused one is still found in messages_.
          return m != reject_;
        },
        stop);
  }
  // ASSERT_TRUE needs a function returning void, and on failure it leaves Send, not the test that
  // called it.
  void Send(std::string_view chunk) { ASSERT_TRUE(pair_.a->Write(chunk, {})); }

  net::MemConnPair pair_ = net::MakeMemConnPair();
  std::vector<std::string> lines_;
  std::vector<std::string> messages_;
  std::string reject_ = "UkVK";  // a message the callback refuses
};

TEST_F(ReceiveLoopTest, MessagesArriveWholeInOrderUntilThePeerEnds) {
  const std::string one = FrameEncode("first");
  // The first frame is split after three characters, so its message can be handed on after the
  // second chunk at the earliest.
  Send(one.substr(0, 3));
  Send(one.substr(3));
  Send(FrameEncode("second"));
  // Closing before Run means that all the data and the end of the stream are already waiting, so
  // no second thread is needed.
  pair_.a->Close();
  int chunks = 0;
  const auto outcome = Run({.read_timeout = 1s, .after_chunk = [&] { ++chunks; }});
  EXPECT_EQ(outcome.end, ReceiveEnd::kReadFailed);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_TRUE(outcome.error->Is(toolchains::ErrorKind::kEof));
  // Messages are handed on still in base64, which is why the expected values are encoded.
  EXPECT_EQ(messages_, (std::vector<std::string>{toolchains::base64::Encode("first"),
                                                 toolchains::base64::Encode("second")}));
  // after_chunk counts reads, not messages: three writes, of which two carry one message.
  EXPECT_EQ(chunks, 3);
  EXPECT_TRUE(lines_.empty());
}

// before_wait runs once the received bytes are used up: after the third of
// three frames that arrived together, then after each frame sent later.
TEST_F(ReceiveLoopTest, BeforeWaitRunsWhenNoReceivedBytesAreLeft) {
  for (const char* text : {"a", "b", "c"}) Send(FrameEncode(text));
  std::vector<size_t> seen_at_wait;  // messages handed on at each call
  std::jthread late([&] {
    // The pause lets the loop use up a, b and c first. If "d" came earlier, the first count could
    // be 4 instead of 3.
    std::this_thread::sleep_for(200ms);
    Send(FrameEncode("d"));
    std::this_thread::sleep_for(200ms);
    pair_.a->Close();
  });
  const auto outcome =
      Run({.read_timeout = 1s, .before_wait = [&] { seen_at_wait.push_back(messages_.size()); }});
  EXPECT_EQ(outcome.end, ReceiveEnd::kReadFailed);
  EXPECT_EQ(seen_at_wait, (std::vector<size_t>{3, 4}));
}

TEST_F(ReceiveLoopTest, FaultsEndTheLoopWithTheirReason) {
  // In the last case "8:" announces eight characters but four follow, so the message is still
  // pending when "4:QUJD" starts a new one.
  const struct {
    std::string name;
    std::vector<std::string> chunks;
    ReceiveOptions options;
    ReceiveEnd want;
    std::vector<std::string> want_lines;
  } cases[] = {
      {"framing fault",
       {"hello\n"},
       {},
       ReceiveEnd::kFramingFault,
       {std::string(kListenerReassemblyLines.invalid)}},
      {"rejected message", {"4:UkVK"}, {}, ReceiveEnd::kRejected, {}},
      {"dropped pending message, when asked",
       {"8:QUJD", "4:QUJD"},
       {.end_on_dropped_pending = true},
       ReceiveEnd::kFramingFault,
       {std::string(kListenerReassemblyLines.new_message)}},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh pair, so bytes left over from the case before cannot reach this one.
    pair_ = net::MakeMemConnPair();
    lines_.clear();
    for (const auto& chunk : c.chunks) Send(chunk);
    EXPECT_EQ(Run(c.options).end, c.want) << c.name;
    EXPECT_EQ(lines_, c.want_lines) << c.name;
  }
}

// Ticks come at about 100, 200, 300 and 400 ms, each inside the 250 ms limit, so the loop should
// end near 400 + 250 = 650 ms.
TEST_F(ReceiveLoopTest, IdlenessEndsTheLoopOnlyPastTheLimitAndDataRestartsIt) {
  std::jthread feeder([this] {
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(100ms);
      Send(FrameEncode("tick"));
    }
  });
  const auto start = net::Clock::now();
  // Reads of 1 s, cut short by the idle limit.
  const auto outcome = Run({.read_timeout = 1s, .idle_limit = 250ms});
  const auto took = net::Clock::now() - start;
  EXPECT_EQ(outcome.end, ReceiveEnd::kIdle);
  EXPECT_EQ(messages_.size(), 4u) << "the ticks kept it alive";
  EXPECT_GE(took, 600ms);
  // Had the last read run its full second, the end would come at about 1.4 s, so this bound shows
  // that the idle limit shortens the read.
  EXPECT_LT(took, 1s);
}

TEST_F(ReceiveLoopTest, TimeoutsAloneGoOnUntilTheStopToken) {
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  // With reads of 20 ms and a stop after 200 ms, several reads time out first, and none of them
  // may end the loop.
  EXPECT_EQ(Run({.read_timeout = 20ms}, stop.get_token()).end, ReceiveEnd::kStopped);
}

}  // namespace
}  // namespace vt_common
