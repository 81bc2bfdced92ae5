// Replacing one table of one agent: the clear, then the commands generated
// for the transfer's rows, each its own exchange. DBClearTable and
// DBWriteData each hold DBReadWriteMux for all their exchanges;
// DBReplaceTable holds it once for the clear and every command, so no
// reader sees the table empty between the two.
#include <fmt/format.h>

#include "toolchains/base/go_format.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_cluster_daemon/vt_cluster_state/db_outcome.hpp"
#include "vt_cluster_daemon/vt_cluster_state/insert_forms.hpp"
#include "vt_common/row_parsers/agent_id.hpp"

namespace vt_cluster_state {
namespace {

// Both tags also appear in errors from DBReplaceTable, which runs the same two helpers, so the
// text tells a failed clear from a failed write.
constexpr std::string_view kClearPrefix = "TVTClusterState:DBClearTable";
constexpr std::string_view kWritePrefix = "TVTClusterState:DBWriteData";

}  // namespace

// The caller must hold DBReadWriteMux. Both arguments are checked before the exchange, so a
// refused one sends nothing to the database.
toolchains::Status TVTClusterState::dbClearTableLocked(const std::string& agent_id,
                                                       const std::string& table) {
  // Both go into the command text unquoted: only digits and a writable table.
  if (!vt_common::IsAgentIDText(agent_id)) {
    return toolchains::Fail(
        DBErrorText(kClearPrefix, "invalid agent id " + toolchains::QuoteText(agent_id)));
  }
  if (FindInsertForm(table) == nullptr) {
    return toolchains::Fail(
        DBErrorText(kClearPrefix, "invalid table name " + toolchains::QuoteText(table)));
  }
  // For agent 001 and sys_hotfixes the command reads "agent 001 sql DELETE from sys_hotfixes;".
  auto reply =
      DBExchange(fmt::format("agent {} sql DELETE from {};", agent_id, table), DBLimits.clear);
  auto outcome = DBSimpleOutcome(kClearPrefix, std::move(reply), {ReDBErr, ReDBOK});
  if (!outcome) return std::unexpected(outcome.error());
  return {};
}

// The caller must hold DBReadWriteMux for the whole run of commands.
toolchains::Status TVTClusterState::dbWriteOperationLocked(
    const std::string& agent_id, const vt_common_typedef::TVTDBOperation& operation) {
  const TVTInsertForm* form = FindInsertFormByPrefix(operation.OperationPrefix);
  // An operation whose prefix matches no insert form counts as success: nothing is sent, and the
  // agent id is not looked at.
  if (form == nullptr) return {};
  if (!vt_common::IsAgentIDText(agent_id)) {
    return toolchains::Fail(
        DBErrorText(kWritePrefix, "invalid agent id " + toolchains::QuoteText(agent_id)));
  }
  // The form's items member pointer picks the list in the operation that holds the payloads. Each
  // payload is one command, and the first failure returns at once, leaving the rows before it
  // stored and the rest unsent.
  for (const std::string& item : operation.*(form->items)) {
    auto reply = DBExchange(
        fmt::format("agent {} {} {}", agent_id, operation.OperationPrefix, item), DBLimits.write);
    auto outcome = DBSimpleOutcome(kWritePrefix, std::move(reply), {ReDBErr, ReDBOK});
    if (!outcome) return std::unexpected(outcome.error());
  }
  return {};
}

toolchains::Status TVTClusterState::DBClearTable(const std::string& agent_id,
                                                 const std::string& table) {
  toolchains::MutexLock lock(&DBReadWriteMux);
  return dbClearTableLocked(agent_id, table);
}

toolchains::Status TVTClusterState::DBWriteData(
    const std::vector<vt_common_typedef::TVTRowInfoTransport>& rows) {
  toolchains::MutexLock lock(&DBReadWriteMux);
  // This check must come before rows.front() below, which is undefined on an empty vector.
  if (rows.empty()) return toolchains::Fail(DBErrorText(kWritePrefix, "No rows provided"));
  vt_common_typedef::TVTDBOperation operation;
  if (auto generated = DBGenerateOperations(rows, operation); !generated) {
    // The detailed cause goes to the log only; the caller gets a fixed text.
    Log(0, generated.error().message());
    return toolchains::Fail(
        DBErrorText(kWritePrefix, "Failed to generate sql operations for row data..."));
  }
  // The first row's AgentID addresses every command of the batch.
  return dbWriteOperationLocked(rows.front().AgentID, operation);
}

TVTTableReplace TVTClusterState::DBReplaceTable(
    const std::string& agent_id, const std::string& table,
    const vt_common_typedef::TVTDBOperation& operation) {
  toolchains::MutexLock lock(&DBReadWriteMux);
  TVTTableReplace result;
  // The locked helpers are used because DBClearTable and DBWriteData take DBReadWriteMux
  // themselves.
  result.Clear = dbClearTableLocked(agent_id, table);
  // After a failed clear no row is sent and Write keeps its default. After a failed write the
  // clear is not undone, so the table holds only the rows stored before the failure.
  if (result.Clear) result.Write = dbWriteOperationLocked(agent_id, operation);
  return result;
}

}  // namespace vt_cluster_state
