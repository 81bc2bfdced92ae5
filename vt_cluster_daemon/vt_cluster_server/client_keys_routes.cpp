// The master's agent key handlers and its key broadcaster.
//
// "agent_add" / "agent_remove" from a worker are applied through the
// registration daemon under ClientKeysMux; the line the key file then holds
// is queued on ClientKeyBroadcastQueueChan for every other worker, in the
// same queue as the master's own changes (one order for all).
// "client_keys_check" starts the inventory checks afresh (the worker has
// just joined), runs the reconciliation's additions, then the group check;
// "request_master_client_keys" answers with every known entry, followed by
// an "agent_remove" for each removed registration the master holds no
// entry of (the worker may have been away when it was removed; it removes
// only an entry with the same key). The frames are built under
// ClientKeysMux and written after releasing it, under one deadline.
//
// BroadcastClientKeysThread takes the queued changes in order and sends
// them in rounds (SendToWorkers: registry copy, one deadline, frames in
// order per worker, a worker whose write fails is dropped and re-dials);
// a round holds consecutive changes with the same sender, so each worker
// sees every change in the order it was queued.
#include <fmt/format.h>

#include "toolchains/base/go_format.hpp"
#include "toolchains/net_tools/conn.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_cluster_daemon/vt_cluster_state/client_keys_entry.hpp"
#include "vt_cluster_daemon/vt_cluster_state/inventory_afresh.hpp"
#include "vt_common/client_keys_params.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/frame.hpp"

namespace vt_cluster_server {
namespace {

using vt_common_typedef::TVTClientKeysDataWrap;

constexpr size_t kMaxRoundChanges = 256;

bool SameSender(const TVTClientKeysDataWrap& a, const TVTClientKeysDataWrap& b) {
  return a.IsSelfUpdate == b.IsSelfUpdate && a.SenderConn == b.SenderConn;
}

}  // namespace

void TVTClusterServer::RouteAgentChange(const ConnPtr& conn, const ReceivedInteraction& message,
                                        bool add) {
  auto& state = VTState;
  auto entry = vt_common::ClientKeysAgentInfoParams(message, state.MasterKey(), Log);
  if (!entry) {
    Log(0,
        "TVTClusterServer:BranchRequestHandle:error - Failed to parse Client Keys agent info "
        "params: " +
            entry.error().message());
    return;
  }
  toolchains::MutexLock lock(&state.ClientKeysMux);
  auto held = state.ApplyClientKeysChange(*entry, add ? "add" : "remove");
  if (!held) {
    Log(0, "TVTClusterServer:BranchRequestHandle:error - Failed to update client.keys file");
    Log(0, held.error().message());
    return;
  }
  if (!state.UpdateClientKeysMD5()) {
    Log(0, add ? "TVTClusterServer:BranchRequestHandle:error(add) - Failed to update client keys "
                 "MD5 file in memory."
               : "TVTClusterServer:BranchRequestHandle:error(remove) - Failed to update client "
                 "keys MD5 file in memory.");
  }
  if (!held->AsAsked) return;  // refused; logged by ApplyClientKeysChange
  const std::string line = add ? *held->Held : *entry;
  const std::string shown = vt_cluster_state::ClientKeysEntryLogText(state.ReClientKeys, line);
  Log(0, add ? "TVTClusterServer:BranchRequestHandle:info - Succesfully updated client.keys with "
               "new entry: " +
                   shown
             : "TVTClusterServer:BranchRequestHandle:info - Succesfully updated client.keys, "
               "removed entry: " +
                   shown);
  (void)state.QueueClientKeysChange(state.ClientKeyBroadcastQueueChan,
                                    {line, add ? "agent_add" : "agent_remove", false, conn},
                                    threads_.Token());
}

void TVTClusterServer::RouteAgentAdd(const ConnPtr& conn, const ReceivedInteraction& message) {
  RouteAgentChange(conn, message, true);
}

void TVTClusterServer::RouteAgentRemove(const ConnPtr& conn, const ReceivedInteraction& message) {
  RouteAgentChange(conn, message, false);
}

void TVTClusterServer::RouteClientKeysCheck(const ConnPtr& conn,
                                            const ReceivedInteraction& message) {
  auto& state = VTState;
  auto offer = vt_common::ClientKeysStartupParamsGet(message, state.MasterKey(), Log);
  if (!offer) {
    Log(0, offer.error().message());
    return;
  }
  // The offer comes once per connection, sealed with the master key: the
  // worker now reads what it is sent, so the inventory checks and transfers
  // it may have missed while away are made again.
  Log(0, fmt::format("TVTClusterServer:BranchRequestHandle:info - Worker {} joined; inventory "
                     "checks start afresh",
                     conn->RemoteIP()));
  vt_cluster_state::InventoryChecksAfresh(state);
  std::map<std::string, std::string> offered;
  for (const std::string& line : offer->ClientKeys) {
    auto entry = vt_cluster_state::ParseClientKeysEntry(state.ReClientKeys, line);
    if (!entry) {
      Log(0, "TVTClusterServer:BranchRequestHandle:error - Failed to parse expression for: " +
                 vt_cluster_state::ClientKeysEntryLogText(state.ReClientKeys, line));
      continue;
    }
    offered.insert_or_assign(std::move(entry->ID), line);
  }
  {
    toolchains::MutexLock lock(&state.ClientKeysMux);
    if (auto checked = state.ProcessClientKeyCheck(offered, conn); !checked) {
      Log(0, checked.error().message());
      return;
    }
  }
  Log(0, "TVTClusterServer:BranchRequestHandle:info - Processing agent groups: " +
             toolchains::PlainMap(offer->AgentGroups));
  // After releasing ClientKeysMux: the check writes to the worker.
  if (auto groups = state.ProcessAgentGroupsCheck(offer->AgentGroups, conn); !groups) {
    Log(0, groups.error().message());
  }
}

void TVTClusterServer::RouteRequestMasterClientKeys(const ConnPtr& conn,
                                                    const ReceivedInteraction& /*message*/) {
  auto& state = VTState;
  toolchains::Result<std::string> frame;
  std::vector<std::string> removals;
  {
    toolchains::MutexLock lock(&state.ClientKeysMux);
    frame = state.MasterClientKeysFrame();
    if (frame) removals = state.MasterClientKeysRemovalFrames();
  }
  if (!frame) {
    Log(0, frame.error().message());
    return;
  }
  const auto deadline = toolchains::net::Deadline::After(state.Timings.KeyReplyDeadline);
  if (!conn->Write(*frame, deadline)) {
    Log(0, "TVTClusterState:MasterClientKeysSend:error - Failed to transmit data.");
    return;
  }
  state.Metrics.CountOut(*frame);
  for (const std::string& removal : removals) {
    if (!conn->Write(removal, deadline)) {
      Log(0, "TVTClusterState:MasterClientKeysSend:error - Failed to transmit data.");
      return;
    }
    state.Metrics.CountOut(removal);
  }
}

toolchains::Status TVTClusterServer::BroadcastClientKeysUpdate(
    std::span<const TVTClientKeysDataWrap> changes) {
  const TVTClientKeysDataWrap& first = changes.front();
  if (!first.IsSelfUpdate && !first.SenderConn) {
    return toolchains::Fail(
        "TVTClusterServer:BroadcastClientKeysUpdate:error - Detected nil sender connection during "
        "a non-self-updated client broadcast request.");
  }
  const std::string key = VTState.MasterKey();
  std::vector<std::string> frames;
  std::string scratch;
  for (const TVTClientKeysDataWrap& change : changes) {
    auto item = vt_common::MakeEncryptedItem(key, change.Data);
    if (!item) {
      return toolchains::Fail(
          "TVTClusterServer:BroadcastClientKeysUpdate:error - Failed to encrypt data to AES");
    }
    frames.push_back(vt_common::EncodeSingleItemFrame(change.Opt, *item, scratch));
  }
  const ConnPtr except = first.IsSelfUpdate ? nullptr : first.SenderConn;
  for (const auto& sent : VTState.SendToWorkers(frames, vt_cluster_state::TVTWorkerSet::kAll,
                                                except, VTState.Timings.KeyBroadcastDeadline)) {
    if (sent.Failure) {
      Log(0, "TVTClusterServer:BroadcastClientKeysUpdate:error - Failed to transmit data.");
    }
  }
  return {};
}

void TVTClusterServer::BroadcastClientKeysThread(std::stop_token stop) {
  auto& queue = VTState.ClientKeyBroadcastQueueChan;
  std::optional<TVTClientKeysDataWrap> next;
  while (!stop.stop_requested()) {
    if (!next) next = queue.pop(stop);
    if (!next) return;
    std::vector<TVTClientKeysDataWrap> round;
    round.push_back(std::move(*next));
    next.reset();
    while (round.size() < kMaxRoundChanges) {
      next = queue.try_pop();
      if (!next) break;
      if (!SameSender(round.front(), *next)) break;
      round.push_back(std::move(*next));
      next.reset();
    }
    if (auto sent = BroadcastClientKeysUpdate(round); !sent) {
      Log(0, sent.error().message());
      Log(0, "TVTClusterClient:ClientKeySendThread:error - Failed to send client key information.");
    }
  }
}

}  // namespace vt_cluster_server
