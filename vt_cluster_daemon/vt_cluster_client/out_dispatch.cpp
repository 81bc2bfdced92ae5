// OutClientRequestHandle: the worker link's dispatcher. Compares the flag
// of a message from the master with the catalogue below in order and runs
// the first match in the receiver thread. Flags whose feature is not built
// on this node yet all go to UnbuiltFeature, the one place that later work
// replaces flag by flag.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <array>

#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"
#include "vt_common/alert_sequence.hpp"

namespace vt_cluster_client {
namespace {

using Route = void (TVTClusterClient::*)(const ReceivedInteraction&);

struct LinkRoute {
  std::string_view flag;
  Route route;
};

}  // namespace

void TVTClusterClient::OutClientRequestHandle(const ReceivedInteraction& unmarsh_data) {
  using C = TVTClusterClient;
  static constexpr std::array<LinkRoute, 15> kCatalogue{{
      {"sync_init_keys_resp", &C::RouteKeySyncResp},
      {"master_key_sync", &C::RouteMasterKey},
      {"update_file_fragment", &C::RouteFileFragment},
      {"agent_add", &C::RouteAgentAdd},
      {"agent_remove", &C::RouteAgentRemove},
      {"malware_scan", &C::RouteMalwareScan},
      {"sync_info_timestamp_check", &C::RouteTableCheck},
      {"sync_info_sca_timestamp_check", &C::RouteSCACheck},
      {"agent_row_transfer", &C::RouteAgentRowTransfer},
      {"master_config_hash_file", &C::RouteSharedConfigAnnouncement},
      {"shared_config_fragment", &C::RouteSharedConfigFragment},
      {"client_keys_startup_response", &C::RouteClientKeysStartupResponse},
      {"agent_group_updates", &C::RouteAgentGroupUpdates},
      {"debug", &C::RouteDebug},
      {vt_common::kAlertDataConfirmFlag, &C::RouteAlertConfirm},
  }};
  if (unmarsh_data.flag == vt_common_typedef::FieldState::kPresent) {
    for (const LinkRoute& r : kCatalogue) {
      if (r.flag != unmarsh_data.interaction.Flag) continue;
      (this->*r.route)(unmarsh_data);
      return;
    }
  }
  Log(0, fmt::format("TVTClusterClient:OutClientRequestHandle:error - Unknown handler flag "
                     "detected, skipping request: {}",
                     unmarsh_data.FlagForLog()));
}

void TVTClusterClient::UnbuiltFeature(const ReceivedInteraction& message) {
  Log(0, fmt::format("TVTClusterClient:OutClientRequestHandle:info - No handler built yet for {}, "
                     "message dropped",
                     message.interaction.Flag));
}

// A failure of this step is not logged: the exchange stays unfinished
// until the link reconnects.
void TVTClusterClient::RouteKeySyncResp(const ReceivedInteraction& message) {
  (void)SendKeySyncReqTwo(message);
}

void TVTClusterClient::RouteMasterKey(const ReceivedInteraction& message) {
  auto parsed = ParseMasterKey(message);
  if (!parsed) {
    Log(0, "TVTClusterClient:OutClientRequestHandle:error - Failed to parse master aes key.");
    Log(0, parsed.error().message());
    return;
  }
  Log(0, "TVTClusterClient.OutClientRequestHandle:info - Succesfully parsed AES master key.");
  // The connection handler only starts the exchange; the key is held from here.
  Log(0,
      "vt_cluster_client_typedef.TVTClusterClient:ConnectionHandlerStart: - Successfully "
      "received and stored master encryption key.");
  toolchains::MutexLock lock(&key_sync_mu_);
  if (auto it = KeySyncSecret.find(ServerAddr); it != KeySyncSecret.end()) {
    OPENSSL_cleanse(it->second.data(), it->second.size());
    KeySyncSecret.erase(it);
  }
  TempPrivESDSA.erase(ServerAddr);
}

}  // namespace vt_cluster_client
