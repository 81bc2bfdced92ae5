/*
 * Sends one length-prefixed command over a connection the caller lends and gathers the reply
 * across as many reads as it takes. DBRoundTrip turns write, read and size failures into a
 * TVTDBFailure kind and leaves the connection open, so the rest of an unfinished reply may still
 * arrive on it. DBHasStrayInput lets the caller notice such bytes before the next command.
 */
#include "vt_cluster_daemon/vt_cluster_state/db_exchange.hpp"

#include <fmt/format.h>
#include <poll.h>

namespace vt_cluster_state {
namespace {

using toolchains::net::Deadline;

std::unexpected<TVTDBExchangeError> Failure(TVTDBFailure kind, std::string text) {
  return std::unexpected(TVTDBExchangeError{kind, std::move(text)});
}

}  // namespace

TVTDBExchangeResult DBRoundTrip(toolchains::net::UnixConn& conn, std::string_view command,
                                const TVTDBExchangeLimits& limits, std::vector<char>& scratch,
                                const TVTDBPartialFn& on_partial) {
  if (command.size() > UINT32_MAX) return Failure(TVTDBFailure::kWrite, "command too long");
  std::string frame(4, '\0');
  const auto length = static_cast<uint32_t>(command.size());
  // Lowest byte first, whatever the host order: a 300-byte command (0x12C) starts with 2C 01 00
  // 00.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  frame.append(command);
  if (auto written = conn.WriteAll(frame, Deadline::After(limits.write)); !written) {
    return Failure(TVTDBFailure::kWrite, written.error().message());
  }

  if (scratch.size() < kDBReadChunk) scratch.resize(kDBReadChunk);
  unsigned char header[4];
  size_t header_bytes = 0;
  bool have_length = false;
  TVTDBReply reply;
  for (;;) {
    // The deadline starts anew with each read, so a reply that keeps trickling in may take longer
    // than limits.read in total.
    auto n = conn.Read(std::span<char>(scratch.data(), kDBReadChunk), Deadline::After(limits.read));
    if (!n) {
      const bool eof = n.error().Is(toolchains::ErrorKind::kEof);
      return Failure(eof ? TVTDBFailure::kEOF : TVTDBFailure::kRead, n.error().message());
    }
    size_t used = 0;
    while (header_bytes < 4 && used < *n) header[header_bytes++] = scratch[used++];
    if (header_bytes < 4) continue;  // the length itself came in pieces
    if (!have_length) {
      have_length = true;
      // The top byte is widened first, because shifting it by 24 as an int could reach the sign
      // bit.
      reply.announced =
          header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24;
      if (reply.announced > kDBMaxReplyBytes) {
        return Failure(TVTDBFailure::kTooLong,
                       fmt::format("reply of {} bytes exceeds the limit of {} bytes",
                                   reply.announced, kDBMaxReplyBytes));
      }
      reply.text.reserve(reply.announced);
    }
    reply.text.append(scratch.data() + used, *n - used);
    // An announced length of 0 matches here at once, with an empty text.
    if (reply.text.size() == reply.announced) return reply;
    if (reply.text.size() > reply.announced) {
      reply.over_long = true;
      return reply;
    }
    if (on_partial) on_partial(reply.text);
  }
}

bool DBHasStrayInput(const toolchains::net::UnixConn& conn) {
  pollfd fd{conn.fd(), POLLIN, 0};
  // A zero timeout makes poll return at once; hang-up, socket error and a failed poll also count
  // as stray input.
  return ::poll(&fd, 1, 0) != 0;
}

}  // namespace vt_cluster_state
