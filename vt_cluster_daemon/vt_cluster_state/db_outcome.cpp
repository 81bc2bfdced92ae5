/*
 * Turns the result of an exchange into success or an error text that starts with the operation's
 * prefix. DBSimpleOutcome settles failed exchanges and over-long replies itself and leaves replies
 * of the announced length to DBJudgeReply.
 */
#include "vt_cluster_daemon/vt_cluster_state/db_outcome.hpp"

#include <fmt/format.h>

namespace vt_cluster_state {

using toolchains::Fail;

std::string DBErrorText(std::string_view prefix, std::string_view detail) {
  return fmt::format("{}:error - {}", prefix, detail);
}

std::string DBOverLongError(std::string_view prefix, const TVTDBReply& reply) {
  return fmt::format(
      "{0}:error - Result length exceeded returned byte length: {1} | {2}\n"
      "{0}:error -  {3}",
      prefix, reply.text.size(), reply.announced, reply.text);
}

toolchains::Status DBJudgeReply(std::string_view prefix, const std::string& text,
                                const TVTDBPatterns& patterns) {
  // The error marker is tested first because "ok" matches inside other words: an SQL error that
  // mentions a "token" would otherwise pass as success.
  if (RE2::PartialMatch(text, patterns.err)) return Fail(DBErrorText(prefix, text));
  if (RE2::PartialMatch(text, patterns.ok)) return {};
  return Fail(DBErrorText(prefix, text));
}

toolchains::Result<std::string> DBSimpleOutcome(std::string_view prefix, TVTDBExchangeResult result,
                                                const TVTDBPatterns& patterns) {
  if (!result) return Fail(DBErrorText(prefix, result.error().text));
  if (result->over_long) {
    if (RE2::PartialMatch(result->text, patterns.ok)) return std::string();
    return Fail(DBOverLongError(prefix, *result));
  }
  if (auto judged = DBJudgeReply(prefix, result->text, patterns); !judged) {
    return std::unexpected(judged.error());
  }
  // Moved out, since result was taken by value and is not used again.
  return std::move(result->text);
}

}  // namespace vt_cluster_state
