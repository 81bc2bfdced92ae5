// How the database operations judge a reply, and their failure texts.
// Every text starts with the operation's prefix, for example
// "TVTClusterState:DBClearTable".
//
//   DBJudgeReply      a complete reply: the SQL error marker fails, else "ok"
//                     anywhere succeeds, else it fails (with the reply);
//   DBOverLongError   the two lines run together that report a reply longer
//                     than announced;
//   DBSimpleOutcome   the whole rule of the global query and update, the table
//                     clear and the write of commands: exchange failures and
//                     replies judged as above, and an over-long reply that
//                     succeeds (with an empty text) when it contains "ok".
// Stateless; any thread.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>

#include "toolchains/base/result.hpp"
#include "vt_cluster_daemon/vt_cluster_state/db_exchange.hpp"

namespace vt_cluster_state {

struct TVTDBPatterns {
  const RE2& err;  // "err Cannot execute SQL query"
  const RE2& ok;   // "ok"
};

[[nodiscard]] std::string DBErrorText(std::string_view prefix, std::string_view detail);
[[nodiscard]] std::string DBOverLongError(std::string_view prefix, const TVTDBReply& reply);
[[nodiscard]] toolchains::Status DBJudgeReply(std::string_view prefix, const std::string& text,
                                              const TVTDBPatterns& patterns);
// The reply text on success; empty for an over-long reply that was let pass.
[[nodiscard]] toolchains::Result<std::string> DBSimpleOutcome(std::string_view prefix,
                                                              TVTDBExchangeResult result,
                                                              const TVTDBPatterns& patterns);

}  // namespace vt_cluster_state
