// One table answer as "agent_row_info" frames on the worker link's
// outgoing queue: an acknowledgment is one frame (no row, total 0); any
// other answer one frame per row, in row order, each with the number of
// rows of the answer as its total; an answer without rows and without the
// acknowledgment flag sends nothing. Each frame is sealed with a fresh
// salt. The answer's rows leave DBAnswerRowsHeld once it is done.
#include <fmt/format.h>

#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_common/inventory_params.hpp"

namespace vt_cluster_state {
namespace {

namespace td = vt_common_typedef;

constexpr std::string_view kPrefix = "TVTClusterClient:DBVelmorRowInfoQueuePump:";

}  // namespace

size_t TVTClusterState::DBRowInfoPumpSend(const td::TVTRowInfoWrapper& wrapper,
                                          const std::stop_token& stop) {
  const std::string key = MasterKey();
  td::TVTRowInfoTransport transport{.TableName = wrapper.TableName,
                                    .AgentID = wrapper.AgentID,
                                    .Operation = wrapper.Operation,
                                    .TableTimeStamp = wrapper.TableTimeStamp,
                                    .SameTimeStamp = wrapper.SameTimeStamp};
  if (!wrapper.SCATimeStampMap.empty()) transport.SCATimeStampMap = wrapper.SCATimeStampMap;
  std::string scratch;
  size_t queued = 0;
  auto queue = [&] {
    auto frame = vt_common::AgentRowInfoFrame(key, transport, scratch);
    if (!frame) {
      Log(0, fmt::format("{}error - Failed to encrypt row info.", kPrefix));
      return true;
    }
    if (!WorkerClientChan.push(std::move(*frame), stop)) return false;
    ++queued;
    return true;
  };
  if (wrapper.Rows.empty()) {
    if (wrapper.SameTimeStamp) (void)queue();
  } else {
    transport.TotalIncoming = static_cast<int64_t>(wrapper.Rows.size());
    for (const td::TVTRowRecord& row : wrapper.Rows) {
      transport.Row = nlohmann::json(td::RowToJson(row));
      if (!queue()) break;
    }
  }
  DBAnswerRowsHeld -= wrapper.Rows.size();
  return queued;
}

}  // namespace vt_cluster_state
