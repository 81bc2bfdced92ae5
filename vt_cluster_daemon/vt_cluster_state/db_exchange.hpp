// One exchange with the database daemon: a request frame (4-byte
// little-endian length, then the command text) written with one call, and
// the reply frame of the same form gathered from reads of at most 1 MiB.
//
// The reply is complete when the gathered text is as long as announced and
// over-long when more arrived (over_long, with what arrived). A reply that
// announces more than kDBMaxReplyBytes (64 MiB) is refused at once without
// reading it, so a broken or hostile daemon cannot make the node hold more
// than that plus one read. Failures say which side failed, because callers
// tell a lost connection from a slow one.
//
// Stateless; the caller owns the connection and keeps one exchange at a
// time on it (TVTClusterState holds DBReadWriteMux).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "toolchains/net_tools/unix_socket.hpp"

namespace vt_cluster_state {

inline constexpr uint32_t kDBMaxReplyBytes = 64u << 20;
inline constexpr size_t kDBReadChunk = 1u << 20;

struct TVTDBExchangeLimits {
  std::chrono::milliseconds write;
  std::chrono::milliseconds read;  // for each read
};

// The time limits of every database exchange. The node uses these values;
// tests shorten them.
struct TVTDBLimits {
  std::chrono::milliseconds global_wait{std::chrono::seconds(30)};
  TVTDBExchangeLimits global{std::chrono::seconds(180), std::chrono::seconds(180)};
  TVTDBExchangeLimits count{std::chrono::seconds(60), std::chrono::seconds(10)};
  TVTDBExchangeLimits page{std::chrono::seconds(180), std::chrono::seconds(180)};
  TVTDBExchangeLimits clear{std::chrono::seconds(180), std::chrono::seconds(180)};
  TVTDBExchangeLimits write{std::chrono::seconds(180), std::chrono::seconds(180)};
};

enum class TVTDBFailure {
  kDial,     // no connection could be made; nothing was sent
  kWrite,    // the request was not (fully) written
  kEOF,      // the daemon closed the connection before the reply was complete
  kRead,     // any other read failure, including an expired deadline
  kTooLong,  // the reply announced more than kDBMaxReplyBytes
};

struct TVTDBExchangeError {
  TVTDBFailure kind;
  std::string text;  // the system's error text
};

struct TVTDBReply {
  std::string text;        // everything that arrived after the length
  uint32_t announced = 0;  // the length the daemon announced
  bool over_long = false;  // text is longer than announced
};

using TVTDBExchangeResult = std::expected<TVTDBReply, TVTDBExchangeError>;

// Called with the text gathered so far while a reply is incomplete.
using TVTDBPartialFn = std::function<void(std::string_view gathered)>;

// `scratch` is a reusable read buffer (grown to 1 MiB on first use).
[[nodiscard]] TVTDBExchangeResult DBRoundTrip(toolchains::net::UnixConn& conn,
                                              std::string_view command,
                                              const TVTDBExchangeLimits& limits,
                                              std::vector<char>& scratch,
                                              const TVTDBPartialFn& on_partial);

// True when bytes (or the end of the stream) wait on an idle connection:
// a reply nobody asked for. Such a connection must not be used again.
[[nodiscard]] bool DBHasStrayInput(const toolchains::net::UnixConn& conn);

}  // namespace vt_cluster_state
