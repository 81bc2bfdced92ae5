// BranchRequestHandle: the listener side's dispatcher. Decodes one complete
// message (Base64, then the JSON envelope), compares its flag with the
// catalogue below in order and runs the first match in the calling
// receiving thread. Master-only flags are dropped without a line on any
// other node. Flags whose feature is not built on this node yet all go to
// UnbuiltFeature, the one place that later work replaces flag by flag.
#include <fmt/format.h>

#include <array>
#include <chrono>

#include "toolchains/base/base64.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_common/agent_info_params.hpp"
#include "vt_common/alert_params.hpp"
#include "vt_common/client_keys_params.hpp"
#include "vt_common/inventory_params.hpp"
#include "vt_common/operator_params.hpp"

namespace vt_cluster_server {
namespace {

using namespace std::chrono_literals;
using Route = void (TVTClusterServer::*)(const ConnPtr&, const ReceivedInteraction&);

struct BranchRoute {
  std::string_view flag;
  bool master_only;
  Route route;
};

constexpr auto kIdlePollPeriod = 100ms;

}  // namespace

void TVTClusterServer::BranchRequestHandle(const ConnPtr& client_conn, std::string_view b64_data) {
  auto decoded = toolchains::base64::DecodePartial(b64_data);
  if (decoded.corrupt_at) {
    Log(0, "TVTClusterServer:BranchRequestHandle:error - Failed to decode base64 data");
  }
  auto message = vt_common_typedef::UnmarshalInteraction(decoded.bytes);
  VTState.Metrics.CountIn(message ? message->interaction.Flag : std::string_view(),
                          b64_data.size());
  if (!message) {
    Log(0, fmt::format("TVTClusterServer:BranchRequestHandle:error - Failed to unmarshal incoming "
                       "data: {}",
                       message.error().message()));
    Log(0, decoded.bytes);
    return;
  }
  DispatchInteraction(client_conn, *message);
}

void TVTClusterServer::DispatchInteraction(const ConnPtr& conn,
                                           const ReceivedInteraction& message) {
  using S = TVTClusterServer;
  static constexpr std::array<BranchRoute, 19> kCatalogue{{
      {"sync_init_keys", false, &S::RouteKeySyncOne},
      {"sync_init_keys_ready", false, &S::RouteKeySyncTwo},
      {"sync_integrity_file", true, &S::RouteIntegrityReport},
      {"crc_fragment_req", true, &S::RouteCRCFragmentRequest},
      {"agent_add", false, &S::RouteAgentAdd},
      {"agent_remove", false, &S::RouteAgentRemove},
      {"client_keys_check", false, &S::RouteClientKeysCheck},
      {"request_master_client_keys", false, &S::RouteRequestMasterClientKeys},
      {"alert_data", false, &S::RouteAlertData},
      {"global_agent_info_sync_to_master", false, &S::RouteGlobalAgentInfo},
      {"agent_row_info", false, &S::RouteAgentRowInfo},
      {"shared_config_file_request", true, &S::RouteSharedConfigRequest},
      {"malscan_all", true, &S::RouteMalscanAll},
      {"malscan_group", true, &S::RouteMalscanGroup},
      {"malscan_agent", true, &S::RouteMalscanAgent},
      {"malscan_response", true, &S::RouteMalscanResponse},
      {"debug", true, &S::RouteDebug},
      {vt_common::kClusterStatusFlag, false, &S::RouteClusterStatus},
      {vt_common::kClientKeysDigestFlag, true, &S::RouteClientKeysDigest},
  }};
  const bool present = message.flag == vt_common_typedef::FieldState::kPresent;
  if (VTState.IsMaster() && conn) {  // tests and benches may dispatch without a connection
    VTState.WorkerStatus.MessageReceived(
        conn->RemoteIP(), conn.get(),
        present ? std::string_view(message.interaction.Flag) : "(no flag)", VTState.Now());
  }
  if (present) {
    for (const BranchRoute& r : kCatalogue) {
      if (r.flag != message.interaction.Flag) continue;
      if (r.master_only && !VTState.IsMaster()) return;
      (this->*r.route)(conn, message);
      return;
    }
  }
  Log(0,
      fmt::format("TVTClusterServer:BranchRequestHandle:error - Unknown handler flag detected:{}",
                  message.FlagForLog()));
}

void TVTClusterServer::UnbuiltFeature(const ConnPtr& /*conn*/, const ReceivedInteraction& message) {
  Log(0, fmt::format("TVTClusterServer:BranchRequestHandle:info - No handler built yet for {}, "
                     "message dropped",
                     message.interaction.Flag));
}

void TVTClusterServer::RouteKeySyncOne(const ConnPtr& conn, const ReceivedInteraction& message) {
  BranchClientMasterKeySyncOne(conn, message);
}

void TVTClusterServer::RouteKeySyncTwo(const ConnPtr& conn, const ReceivedInteraction& message) {
  BranchClientMasterKeySyncTwo(conn, message);
  ForgetKeySyncSecret(conn->RemoteAddr());
}

// On a worker the sealed alert from the local relay goes unchanged into
// AlertQueueChan, waiting for room. On the master it is opened and appended
// to the daily alert file under AlertTimeDateMux, once per number when the
// worker numbered it.
void TVTClusterServer::RouteAlertData(const ConnPtr& conn, const ReceivedInteraction& message) {
  constexpr std::string_view kReadFailed =
      "TVTClusterServer:BranchRequestHandle:error - Failed to get alert parameter data.";
  auto& metrics = VTState.Metrics;
  vt_cluster_state::TVTNodeMetrics::Bump(metrics.AlertsReceived);
  if (!VTState.IsWorker()) {
    auto alert = vt_common::AlertDataParamsGet(message, VTState.MasterKey(), Log);
    if (!alert) {
      vt_cluster_state::TVTNodeMetrics::Bump(metrics.AlertsDropped);
      Log(0, kReadFailed);
      Log(0, alert.error().message());
      return;
    }
    auto sequence = vt_common::AlertDataSequenceGet(message);
    if (!sequence) {
      // Written all the same, unnumbered: losing an alert is worse than
      // writing a resent copy twice.
      Log(0, fmt::format("TVTClusterServer:BranchRequestHandle:error - {}",
                         sequence.error().message()));
    }
    if (conn) VTState.WorkerStatus.AlertForwarded(conn->RemoteIP(), conn.get());
    QueueOrAppendAlert(std::move(*alert), sequence.value_or(std::nullopt));
    return;
  }
  if (!message.ItemIsText(0)) {
    vt_cluster_state::TVTNodeMetrics::Bump(metrics.AlertsDropped);
    Log(0, kReadFailed);
    return;
  }
  const std::string& item = (*message.interaction.Data)[0];
  const std::stop_token stop = threads_.Token();
  while (!stop.stop_requested()) {
    if (VTState.AlertQueueChan.push_for(item, kIdlePollPeriod)) return;
  }
  vt_cluster_state::TVTNodeMetrics::Bump(metrics.AlertsDropped);
}

void TVTClusterServer::RouteGlobalAgentInfo(const ConnPtr& conn,
                                            const ReceivedInteraction& message) {
  auto info = vt_common::AgentInfoSyncParamsGet(message, VTState.MasterKey(), Log);
  if (!info) {
    Log(0, info.error().message());
    return;
  }
  vt_common_typedef::TVTGlobalAgentSyncInfoTransport received{std::move(*info), conn->RemoteIP()};
  const std::stop_token stop = threads_.Token();
  while (!stop.stop_requested()) {
    if (VTState.GlobalAgentSyncInfoQueueChan.push_for(received, kIdlePollPeriod)) return;
  }
}

// A row of a worker's table answer goes to the row writer, waiting for room.
void TVTClusterServer::RouteAgentRowInfo(const ConnPtr& conn, const ReceivedInteraction& message) {
  auto row = vt_common::AgentRowInfoParamsGet(message, VTState.MasterKey(), Log);
  if (!row) {
    Log(0, "TVTClusterServer:BranchRequestHandle:error - Failed to parse agent row info.");
    return;
  }
  const size_t bytes = (*message.interaction.Data)[0].size();
  (void)VTState.DBQueueRow({conn->RemoteIP(), std::move(*row), bytes}, threads_.Token());
}

}  // namespace vt_cluster_server
