/*
 * Drives one connection through turns of reading, reassembling and dispatching until a stop
 * request, a failure, idleness or the message callback ends it. The reassembler lives for one
 * call, so a message still incomplete at the end is lost with it.
 */
#include "vt_common/receive_loop.hpp"

#include <algorithm>
#include <vector>

#include "vt_common/frame_reassembler.hpp"

namespace vt_common {
namespace {

namespace net = toolchains::net;

// The deadline of the next read: the read time-out, cut short where the
// idle limit runs out first.
net::Deadline NextReadDeadline(const ReceiveOptions& options, net::Clock::time_point last_data) {
  net::Clock::time_point when = net::Clock::now() + options.read_timeout;
  // With a time-out of 1000 ms, an idle limit of 5000 ms and the last data 4700 ms ago, the read
  // waits only 300 ms.
  if (options.idle_limit) when = std::min(when, last_data + *options.idle_limit);
  return net::Deadline::At(when);
}

}  // namespace

ReceiveOutcome RunReceiveLoop(net::Conn& conn, const ReceiveOptions& options,
                              const ReassemblyLines& lines, const toolchains::LogFn& log,
                              const MessageFn& on_message, std::stop_token stop) {
  FrameReassembler reassembler;
  std::vector<char> buf(std::max<size_t>(options.read_size, 1));
  net::Clock::time_point last_data = net::Clock::now();
  while (!stop.stop_requested()) {
    auto n = conn.Read(buf, NextReadDeadline(options, last_data));
    if (!n) {
      if (!net::IsTimeout(n.error())) {
        return {.end = ReceiveEnd::kReadFailed, .error = n.error()};
      }
      // A time-out alone does not mean idle, as read_timeout may have run out first; the time
      // since the last data decides.
      if (options.idle_limit && net::Clock::now() - last_data >= *options.idle_limit) {
        return {.end = ReceiveEnd::kIdle};
      }
      if (options.before_wait) options.before_wait();
      continue;
    }
    last_data = net::Clock::now();
    const FeedOutcome outcome = reassembler.Feed(std::string_view(buf.data(), *n));
    // Logged ahead of the exits below, so the line is written even when this outcome ends the
    // loop.
    LogReassemblyOutcome(lines, outcome, log);
    if (outcome.dropped_pending && options.end_on_dropped_pending) {
      return {.end = ReceiveEnd::kFramingFault};
    }
    if (outcome.status == FeedStatus::kComplete && !on_message(outcome.message)) {
      return {.end = ReceiveEnd::kRejected};
    }
    if (outcome.StopsReceiving()) return {.end = ReceiveEnd::kFramingFault};
    if (options.after_chunk) options.after_chunk();
    if (options.before_wait && !conn.HasBufferedInput()) options.before_wait();
  }
  return {.end = ReceiveEnd::kStopped};
}

}  // namespace vt_common
