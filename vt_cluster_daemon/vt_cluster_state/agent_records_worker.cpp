// A worker's global record reader: every Timings.GlobalRecordPeriod it asks
// its own database daemon for the record of every agent in the key map and
// queues each for the link's sending thread, which sends it to the master.
//
// DBReadWriteMux is held for one exchange at a time, never across a pass
// or while queuing, so other database users get in between agents; each
// exchange is bounded by DBLimits.global. Records are queued without any
// lock into ClientGlobalAgentQueueChan, which keeps only the newest record
// per agent while the link is down. Only IDs of digits other than "000"
// are asked for. An agent whose read failed is skipped for this pass.
// Debug lines that show a record mask its key.
#include <fmt/format.h>

#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_common/row_parsers/agent_id.hpp"

namespace vt_cluster_state {
namespace {

constexpr std::string_view kPrefix = "TVTClusterState:DBGlobalSyncAgentInfoThread:";

bool IsSyncedAgent(const std::string& id) {
  if (!vt_common::IsAgentIDText(id)) return false;
  auto formatted = vt_common::FormatAgentID(id);
  return formatted && *formatted != "000";
}

}  // namespace

void TVTClusterState::DBGlobalSyncAgentInfoThread(std::stop_token stop) {
  Log(0, fmt::format("{}info - Starting Database Agent info sync thread...", kPrefix));
  while (SleepFor(stop, Timings.GlobalRecordPeriod)) DBGlobalSyncAgentInfoPass(stop);
}

void TVTClusterState::DBGlobalSyncAgentInfoPass(const std::stop_token& stop) {
  std::vector<std::string> ids;
  {
    toolchains::MutexLock lock(&ClientKeysMux);
    for (const auto& [id, line] : ClientKeysMap) {
      if (IsSyncedAgent(id)) ids.push_back(id);
    }
  }
  for (const std::string& id : ids) {
    if (!SleepFor(stop, Timings.GlobalRecordQueryPause)) return;
    auto reply = DBGlobalAgentInfoRead(id);
    if (reply) DBGlobalAgentUpdateHandle(id, *reply, stop);
  }
}

toolchains::Result<std::string> TVTClusterState::DBGlobalAgentInfoRead(const std::string& id) {
  const auto on_partial = [this](std::string_view gathered) {
    DebugLog("41",
             fmt::format("{}info - {}", kPrefix, vt_common_typedef::MaskInternalKey(gathered)));
  };
  TVTDBExchangeResult reply;
  {
    toolchains::MutexLock lock(&DBReadWriteMux);
    reply = DBExchange("global get-agent-info " + id, DBLimits.global, on_partial);
  }
  if (reply && !reply->over_long) return std::move(reply->text);
  if (reply) {
    Log(0, fmt::format("{}error - Reply for agent {} longer than announced; skipped", kPrefix, id));
    return toolchains::Fail("over-long reply");
  }
  switch (reply.error().kind) {
    case TVTDBFailure::kDial:
    case TVTDBFailure::kWrite:
      Log(0, fmt::format("{}error - Failed to send agent info query to database.", kPrefix));
      break;
    case TVTDBFailure::kEOF:
      Log(0, fmt::format("{}error - Connection lost to database.", kPrefix));
      break;
    default:
      DebugLog("14", fmt::format("{}info - {}", kPrefix, reply.error().text));
  }
  return toolchains::Fail(reply.error().text);
}

void TVTClusterState::DBGlobalAgentUpdateHandle(const std::string& id, std::string_view reply,
                                                const std::stop_token& stop) {
  const size_t first = reply.find('{');
  if (first == std::string_view::npos) {
    Log(0, "TVTClusterState:DBHandle:error(0) - Improper format detected.");
    return;
  }
  const size_t last = reply.rfind('}');
  if (last == std::string_view::npos || last < first) {
    Log(0, "TVTClusterState:DBHandle:error(1) - Improper format detected.");
    return;
  }
  (void)ClientGlobalAgentQueueChan.Put(id, std::string(reply.substr(first, last - first + 1)),
                                       stop);
}

}  // namespace vt_cluster_state
