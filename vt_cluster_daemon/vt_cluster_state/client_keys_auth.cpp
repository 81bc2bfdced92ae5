// Registration daemon client: UpdateClientKeys and UpdateClientKeysBulk.
//
// Every entry gets a connection of its own, closed when the entry is done.
// Nothing is retried; the key file is whatever the daemon made of the
// requests that reached it. Entries are shown in texts only through
// ClientKeysEntryLogText, and a daemon reply that is logged has the entry's
// key masked, so no log text carries an agent key.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>

#include "vt_cluster_daemon/vt_cluster_state/client_keys_entry.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {
namespace {

using toolchains::Fail;
using toolchains::net::Deadline;
using toolchains::net::UnixConn;

// The stage at which an exchange stopped. Bulk goes on to the next entry after kWrite and ends the
// whole run after the other three.
enum class AuthdFailure { kConnect, kWrite, kEndOfStream, kRead };

// The text reaches the caller after a connect failure and, in bulk only, after a write failure.
// The end-of-stream and read messages are fixed texts without it.
struct AuthdExchangeError {
  AuthdFailure failure;
  std::string text;
};

// A reply without a code is kept apart from a refusal: the single update passes it without a log
// line, and bulk puts the entry on neither list.
enum class AuthdVerdict { kAccepted, kRefused, kNoCode };

// ordered_json keeps members in the order they are assigned, so the order of the statements here
// is the order on the wire.
std::string AuthdRequest(const TVTClientKeysEntry& entry, std::string_view operation) {
  nlohmann::ordered_json arguments;
  arguments["id"] = entry.ID;
  arguments["ip"] = entry.IP;
  arguments["key"] = entry.Key;
  arguments["name"] = entry.Name;
  nlohmann::ordered_json request;
  request["arguments"] = std::move(arguments);
  request["function"] = std::string(operation);
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw out of dump instead.
  const std::string json =
      request.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const auto length = static_cast<uint32_t>(json.size());
  std::string frame;
  frame.reserve(4 + json.size());
  // Low byte first, whatever the byte order of the host: a length of 300 (0x12C) goes out as 2C 01
  // 00 00.
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>(length >> shift));
  return frame + json;
}

// One request and its reply on a connection that is closed on every way out.
std::expected<std::string, AuthdExchangeError> ExchangeWithAuthd(const std::string& socket_path,
                                                                 const std::string& request,
                                                                 const TVTAuthdTimeouts& limits) {
  // Connecting and writing each start a deadline of their own, so with a limit of 5 s the two
  // together may take up to 10 s before the wait for the reply begins.
  auto conn = UnixConn::Dial(socket_path, Deadline::After(limits.Write));
  if (!conn) {
    return std::unexpected(AuthdExchangeError{AuthdFailure::kConnect, conn.error().message()});
  }
  if (auto sent = (*conn)->WriteAll(request, Deadline::After(limits.Write)); !sent) {
    return std::unexpected(AuthdExchangeError{AuthdFailure::kWrite, sent.error().message()});
  }
  // The read fills bytes that already exist, so the buffer gets its full size first and is cut to
  // the count received afterwards.
  std::string reply(kAuthdReplyMaxBytes, '\0');
  auto n = (*conn)->Read(reply, Deadline::After(limits.Read));
  if (!n) {
    // End of stream is told apart because it has its own message; every other read error, a
    // time-out included, becomes kRead.
    const bool eof = n.error().Is(toolchains::ErrorKind::kEof);
    return std::unexpected(AuthdExchangeError{
        eof ? AuthdFailure::kEndOfStream : AuthdFailure::kRead, n.error().message()});
  }
  reply.resize(*n);
  return reply;
}

// The code is compared as text, so a long run of digits cannot overflow: "0" and "00" are
// accepted, "12" is refused.
AuthdVerdict VerdictOf(const RE2& re_auth_error, std::string_view reply) {
  std::string code;
  if (!RE2::PartialMatch(reply, re_auth_error, &code)) return AuthdVerdict::kNoCode;
  return code.find_first_not_of('0') == std::string::npos ? AuthdVerdict::kAccepted
                                                          : AuthdVerdict::kRefused;
}

void MaskAll(std::string& text, std::string_view secret) {
  // An empty secret is found at every position, so without this return the loop would insert masks
  // without end.
  if (secret.empty()) return;
  // The search resumes behind the four asterisks just written. Otherwise a secret such as "*"
  // would be found again inside its own mask and the loop would not finish.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 4)) {
    text.replace(at, secret.size(), "****");
  }
}

// The daemon's reply as it may appear in a log line: the entry's key, as
// written in the entry and as sent, is masked wherever the reply echoes it.
std::string ReplyForLog(const RE2& re_entry, std::string_view entry,
                        const TVTClientKeysEntry& fields, std::string reply) {
  // Slot 0 takes the whole match and slots 1 to 4 the captures, the key being the fourth.
  re2::StringPiece groups[5];
  if (re_entry.Match(entry, 0, entry.size(), RE2::UNANCHORED, groups, 5)) {
    // For an entry "x 005 five any K" the field sent is "x K" while the capture is K alone. A
    // reply that echoes only K is masked by this pass; the one on fields.Key would miss it.
    MaskAll(reply, std::string_view(groups[4].data(), groups[4].size()));
  }
  MaskAll(reply, fields.Key);
  return reply;
}

}  // namespace

toolchains::Status TVTClusterState::UpdateClientKeys(std::string_view entry,
                                                     std::string_view operation) {
  // Parsing comes before the connection, so an entry that does not match never reaches the daemon.
  auto fields = ParseClientKeysEntry(ReClientKeys, entry);
  if (!fields) {
    return Fail("TVTClusterState:UpdateClientKeys:error - Failed to parse regexp from info: " +
                ClientKeysEntryLogText(ReClientKeys, entry));
  }
  auto reply =
      ExchangeWithAuthd(Paths.AuthSocket(), AuthdRequest(*fields, operation), AuthdTimeouts);
  if (!reply) {
    switch (reply.error().failure) {
      case AuthdFailure::kConnect:
        return Fail("TVTClusterState:UpdateClientKeys:error: Failed to connect to authd: " +
                    reply.error().text);
      case AuthdFailure::kWrite:
        return Fail("TVTClusterState:UpdateClientKeys:error - Failed to write data to authd...");
      case AuthdFailure::kEndOfStream:
        return Fail(
            "TVTClusterState:UpdateClientKeys:error - Premature connection loss to authd...");
      case AuthdFailure::kRead:
        return Fail(
            "TVTClusterState:UpdateClientKeys:error - Connection timed out to authd before results "
            "returned...");
    }
  }
  // A refusal (an agent the daemon already holds, say) still counts as done.
  if (VerdictOf(ReAuthError, *reply) == AuthdVerdict::kRefused) {
    Log(0, "TVTClusterState:UpdateClientKeys:info - " +
               ReplyForLog(ReClientKeys, entry, *fields, std::move(*reply)));
  }
  // Also reached when the reply holds no code at all, so success here means that a reply arrived,
  // not that the key file changed.
  return {};
}

// Done keeps the order of the input. An entry may be in neither list: it was refused, its reply
// had no code, or the run ended before its turn.
TVTClientKeysBulkResult TVTClusterState::UpdateClientKeysBulk(
    const std::vector<std::string>& entries, std::string_view operation) {
  TVTClientKeysBulkResult result;
  auto add_error = [&result](std::string text) { result.Errors.emplace_back(std::move(text)); };
  for (const std::string& entry : entries) {
    auto fields = ParseClientKeysEntry(ReClientKeys, entry);
    if (!fields) {
      add_error("TVTClusterState:UpdateClientKeysBulk:error - Failed to parse regexp from info: " +
                ClientKeysEntryLogText(ReClientKeys, entry));
      continue;
    }
    auto reply =
        ExchangeWithAuthd(Paths.AuthSocket(), AuthdRequest(*fields, operation), AuthdTimeouts);
    if (!reply) {
      switch (reply.error().failure) {
        case AuthdFailure::kConnect:
          add_error("TVTClusterState:UpdateClientKeysBulk:error: Failed to connect to authd: " +
                    reply.error().text);
          // Entries accepted so far stay in Done; the remaining ones are not tried and get no
          // error of their own.
          return result;
        case AuthdFailure::kWrite:
          add_error("TVTClusterState:UpdateClientKeysBulk:error - write err: " +
                    reply.error().text);
          // This continue belongs to the for loop, not to the switch, and so skips the verdict
          // below, which needs a reply.
          continue;
        case AuthdFailure::kEndOfStream:
          add_error(
              "TVTClusterState:UpdateClientKeysBulk:error - Premature connection loss to authd...");
          return result;
        case AuthdFailure::kRead:
          add_error(
              "TVTClusterState:UpdateClientKeysBulk:error - Connection timed out to authd before "
              "results returned...");
          return result;
      }
    }
    switch (VerdictOf(ReAuthError, *reply)) {
      case AuthdVerdict::kAccepted:
        // The line goes back exactly as the caller passed it, not rebuilt from the parsed fields,
        // so the caller can match it against its own list.
        result.Done.push_back(entry);
        break;
      case AuthdVerdict::kRefused:
        // A refusal goes to the log only; a caller that looks at Errors alone does not see it.
        Log(0, "TVTClusterState:UpdateClientKeysBulk:error - " +
                   ReplyForLog(ReClientKeys, entry, *fields, std::move(*reply)));
        break;
      case AuthdVerdict::kNoCode:
        break;
    }
  }
  return result;
}

}  // namespace vt_cluster_state
