// The worker's agent key traffic with the master.
//
// ClientKeySendThread (one per link, SpawnLinkThread) sends the changes the
// watcher queued on ClientKeyWorkerSendQueueChan, in order, by putting one
// frame per change on WorkerClientChan. Senders of successive links take
// turns on key_send_mu_; a change taken from the queue but not yet handed
// to the writer when the link drops is kept (KeySendHeld) and sent first by
// the next link's sender.
//
// "agent_add" / "agent_remove" from the master are applied through the
// registration daemon under ClientKeysMux and passed on to nobody; the map
// entry becomes the line the key file then holds. A removal is applied only
// to the registration it names: an ID this node does not know is left
// alone, and so is an entry of the ID with another key (an agent registered
// again while the master did not know it yet; the master also sends every
// removal it recorded after each reconciliation).
#include <fmt/format.h>

#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"
#include "vt_cluster_daemon/vt_cluster_state/client_keys_entry.hpp"
#include "vt_common/client_keys_params.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/frame.hpp"

namespace vt_cluster_client {

toolchains::Status TVTClusterClient::SendClientKeysAgentInfo(const std::string& data,
                                                             const std::string& opt,
                                                             const std::stop_token& stop) {
  auto item = vt_common::MakeEncryptedItem(VTState.MasterKey(), data);
  if (!item) {
    return toolchains::Fail(
        "TVTClusterClient:SendClientKeysAgentInfo:error - Failed to encrypt data to AES");
  }
  std::string scratch;
  if (!VTState.WorkerClientChan.push(vt_common::EncodeSingleItemFrame(opt, *item, scratch), stop)) {
    return toolchains::Fail("TVTClusterClient:SendClientKeysAgentInfo:error - Link stopped");
  }
  return {};
}

void TVTClusterClient::ClientKeySendThread(std::stop_token stop) {
  toolchains::MutexLock lock(&key_send_mu_);
  while (!stop.stop_requested()) {
    if (!KeySendHeld) KeySendHeld = VTState.ClientKeyWorkerSendQueueChan.pop(stop);
    if (!KeySendHeld) return;
    if (auto sent = SendClientKeysAgentInfo(KeySendHeld->Data, KeySendHeld->Opt, stop); !sent) {
      if (stop.stop_requested()) return;  // kept for the next link
      Log(0, sent.error().message());
      Log(0, "TVTClusterClient:ClientKeySendThread:error - Failed to send client key information.");
    }
    KeySendHeld.reset();
  }
}

void TVTClusterClient::RouteAgentChange(const ReceivedInteraction& message, bool add) {
  auto entry = vt_common::ClientKeysAgentInfoParams(message, VTState.MasterKey(), Log);
  if (!entry) {
    Log(0, fmt::format("TVTClusterClient:OutClientRequestHandle:error{} - Failed to parse Client "
                       "Keys agent info params: {}",
                       add ? "" : "(0)", entry.error().message()));
    return;
  }
  toolchains::MutexLock lock(&VTState.ClientKeysMux);
  if (!add && !RemovalNamesHeldEntry(*entry)) return;
  auto applied = VTState.ApplyClientKeysChange(*entry, add ? "add" : "remove");
  if (!applied) {
    Log(0, fmt::format("TVTClusterClient:OutClientRequestHandle:error({}) - Failed to update "
                       "client.keys file",
                       add ? 0 : 1));
    Log(0, applied.error().message());
    return;
  }
  if (!applied->AsAsked) return;  // refused; logged by ApplyClientKeysChange
  const auto shown = [&](std::string_view line) {
    return vt_cluster_state::ClientKeysEntryLogText(VTState.ReClientKeys, line);
  };
  if (add) {
    // The digest is left alone: the watcher finds the file changed and the
    // ID known, and reports nothing.
    Log(0,
        "TVTClusterClient:OutClientRequestHandle:info - Succesfully updated client.keys with "
        "new entry: " +
            shown(*applied->Held));
    return;
  }
  Log(0,
      "TVTClusterClient:OutClientRequestHandle:info - Succesfully updated client.keys, "
      "removed entry: " +
          shown(*entry));
  (void)VTState.UpdateClientKeysMD5();
}

bool TVTClusterClient::RemovalNamesHeldEntry(const std::string& entry) {
  auto named = vt_cluster_state::ParseClientKeysEntry(VTState.ReClientKeys, entry);
  if (!named) return true;  // refused with its error by ApplyClientKeysChange
  const auto held = VTState.ClientKeysMap.find(named->ID);
  if (held == VTState.ClientKeysMap.end()) return false;
  auto fields = vt_cluster_state::ParseClientKeysEntry(VTState.ReClientKeys, held->second);
  if (fields && fields->Key == named->Key) return true;
  Log(0, "TVTClusterClient:OutClientRequestHandle:warning - Kept client key entry " +
             vt_cluster_state::ClientKeysEntryLogText(VTState.ReClientKeys, held->second) +
             ": the master's removal names another registration of the ID");
  return false;
}

void TVTClusterClient::RouteAgentAdd(const ReceivedInteraction& message) {
  RouteAgentChange(message, true);
}

void TVTClusterClient::RouteAgentRemove(const ReceivedInteraction& message) {
  RouteAgentChange(message, false);
}

}  // namespace vt_cluster_client
