// Reading one table of one agent through the database daemon: the row
// count, then pages of 50 rows (fim_entry) or 5 rows (any other table),
// all under one hold of DBReadWriteMux.
#include <fmt/format.h>

#include "toolchains/base/go_format.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_cluster_daemon/vt_cluster_state/db_outcome.hpp"
#include "vt_common/row_parsers/agent_id.hpp"
#include "vt_common/row_parsers/row_parsers.hpp"

namespace vt_cluster_state {
namespace {

using toolchains::Fail;
using toolchains::Result;
using toolchains::Status;

constexpr std::string_view kCountPrefix = "TVTClusterState:DBTableNumRowsReq";
constexpr std::string_view kReadPrefix = "TVTClusterState:DBVelmorRunQuery";

// Accepts ASCII letters, digits and underscores, so a name that passes cannot bring a space, quote
// or semicolon into the command. An empty name is refused.
bool IsTableName(std::string_view table) {
  return !table.empty() && table.find_first_not_of(
                               "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
                               std::string_view::npos;
}

}  // namespace

// Returns the count as text. A lost connection is the error "DC"; a timeout, an over-long reply or
// a reply without a count gives an empty string, which the caller must treat as no count, not as
// zero. It takes no lock itself, so the caller holds DBReadWriteMux, and it does not check the
// names it puts into the command.
Result<std::string> TVTClusterState::DBTableNumRowsReq(const std::string& agent_id,
                                                       const std::string& table) {
  auto debug_line = [&](std::string_view text) {
    DebugLog("14", fmt::format("{}:info - {}", kCountPrefix, text));
  };
  auto reply = DBExchange(fmt::format("agent {} sql select count(*) from {};", agent_id, table),
                          DBLimits.count, [&](std::string_view gathered) { debug_line(gathered); });
  if (!reply) {
    switch (reply.error().kind) {
      case TVTDBFailure::kDial:
      case TVTDBFailure::kWrite:
        Log(0,
            "TVTClusterState:DBTableNumRowsReq:error - Failed to send agent info query to "
            "database.");
        return Fail("DC");
      case TVTDBFailure::kEOF:
        Log(0, "TVTClusterState:DBTableNumRowsReq:error - Connection lost to database.");
        return Fail("DC");
      default:
        debug_line(reply.error().text);
        return std::string();
    }
  }
  if (reply->over_long) {
    debug_line(fmt::format("Fragment buffer is larger than expected: {}:{}", reply->text.size(),
                           reply->announced));
    return std::string();
  }
  // GlobalReplace leaves text without a match unchanged, so without this test an error reply would
  // be returned as if it were a count.
  if (!RE2::PartialMatch(reply->text, ReDBSize)) return std::string();
  RE2::GlobalReplace(&reply->text, ReDBSize, "\\1");
  return std::move(reply->text);
}

// Appends to wrapper.Rows without clearing it, so the caller passes an empty wrapper. After an
// error the wrapper may already hold the names and the rows of earlier pages.
Status TVTClusterState::DBVelmorRunQuery(const std::string& agent_id, const std::string& table,
                                         vt_common_typedef::TVTRowInfoWrapper& wrapper) {
  toolchains::MutexLock lock(&DBReadWriteMux);
  wrapper.AgentID = agent_id;
  wrapper.TableName = table;
  wrapper.Operation = "insert";
  // Both go into the command text unquoted.
  if (!vt_common::IsAgentIDText(agent_id)) {
    return Fail(DBErrorText(kReadPrefix, "invalid agent id " + toolchains::QuoteText(agent_id)));
  }
  if (!IsTableName(table)) {
    return Fail(DBErrorText(kReadPrefix, "invalid table name " + toolchains::QuoteText(table)));
  }
  auto count_text = DBTableNumRowsReq(agent_id, table);
  if (!count_text) return std::unexpected(count_text.error());
  auto count = vt_common::ParseDecimal(*count_text);
  // The empty text of a failed count ends here as a parse error, so it is never mistaken for an
  // empty table.
  if (!count) return Fail(DBErrorText(kReadPrefix, count.error().message()));

  const int64_t page = table == "fim_entry" ? 50 : 5;
  for (int64_t offset = 0; offset < *count; offset += page) {
    // Cuts the last page to what is left: 120 rows of fim_entry are read as 50, 50 and 20. A count
    // of zero sends no page query.
    const int64_t length = std::min(page, *count - offset);
    auto reply = DBExchange(fmt::format("agent {} sql select * from {} limit {} offset {};",
                                        agent_id, table, length, offset),
                            DBLimits.page);
    if (!reply) return Fail(DBErrorText(kReadPrefix, reply.error().text));
    if (reply->over_long) return Fail(DBOverLongError(kReadPrefix, *reply));
    // A reply that matches neither pattern is an error too, and ends the read with the reply's own
    // text.
    if (auto judged = DBJudgeReply(kReadPrefix, reply->text, {ReDBErr, ReDBOK}); !judged) {
      return judged;
    }
    auto rows = vt_common::DBParseTableRows(table, reply->text);
    if (!rows) continue;  // a table without a parser: read and dropped
    // The page is lost as a whole but the read goes on, so success does not mean that every
    // counted row is in the wrapper.
    if (!rows->has_value()) {
      Log(0, "TVTClusterState:DBRunVelmorQuery:error - " + rows->error().message());
      if (table == "vuln_cves") Log(0, reply->text);
      continue;
    }
    for (auto& row : **rows) wrapper.Rows.push_back(std::move(row));
  }
  return {};
}

}  // namespace vt_cluster_state
