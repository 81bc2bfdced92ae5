// RunReceiveLoop: the read -> reassemble -> dispatch loop of one connection,
// shared by every receiving side (cluster port, operator port, worker link,
// operator tool).
//
// Each turn reads one chunk (at most options.read_size bytes) with a
// deadline of options.read_timeout, feeds it to a FrameReassembler, logs
// the outcome with the side's `lines`, hands a complete message's Base64
// text to `on_message`, then calls options.after_chunk, and
// options.before_wait when no received bytes are left to read. A read that times
// out is not an error: the loop calls options.before_wait and reads again,
// unless nothing has arrived for options.idle_limit (when set), which ends it.
//
// It returns why it ended; it never closes the connection, so the caller
// decides (close, unregister, re-dial) with the reason in hand:
//   kStopped       the stop token was raised (checked before every read;
//                  a blocked read is ended by closing the connection)
//   kIdle          nothing arrived within idle_limit
//   kReadFailed    the read failed: `error` says how (end of stream, reset,
//                  closed here, ...)
//   kFramingFault  the reassembler refused a chunk (its line is logged);
//                  also a dropped incomplete message when
//                  end_on_dropped_pending is set
//   kRejected      on_message returned false (a message that cannot be
//                  decoded, or a caller that wants only one)
//
// Thread-safety: runs on the connection's one reading thread; the callbacks
// run on it too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "toolchains/base/log_fn.hpp"
#include "toolchains/base/result.hpp"
#include "toolchains/net_tools/conn.hpp"
#include "vt_common/reassembly_lines.hpp"

namespace vt_common {

struct ReceiveOptions {
  std::chrono::milliseconds read_timeout{1000};
  std::optional<std::chrono::milliseconds> idle_limit;  // none: idleness never ends the loop
  size_t read_size = 8192;
  bool end_on_dropped_pending = false;
  std::function<void()> after_chunk;  // optional; after every chunk that did not end the loop
  // Optional; after a chunk's message (and after_chunk) when the connection
  // holds no further received bytes, i.e. just before the loop would wait
  // on the socket: work gathered from the chunks read so far is done here.
  std::function<void()> before_wait;
};

enum class ReceiveEnd : uint8_t { kStopped, kIdle, kReadFailed, kFramingFault, kRejected };

struct ReceiveOutcome {
  ReceiveEnd end = ReceiveEnd::kStopped;
  std::optional<toolchains::Error> error;  // kReadFailed only
};

// Returns true to go on reading, false to end the loop (kRejected).
using MessageFn = std::function<bool(std::string_view b64_message)>;

[[nodiscard]] ReceiveOutcome RunReceiveLoop(toolchains::net::Conn& conn,
                                            const ReceiveOptions& options,
                                            const ReassemblyLines& lines,
                                            const toolchains::LogFn& log,
                                            const MessageFn& on_message, std::stop_token stop);

}  // namespace vt_common
