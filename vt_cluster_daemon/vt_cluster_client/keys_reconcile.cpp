// The worker's side of the agent keys reconciliation that follows every
// established link (started Timings.ReconciliationDelay after it, in a
// thread bound to the link).
//
// The offer ("client_keys_check") carries the key file's lines of the
// agents active here and the agent group map; the request
// ("request_master_client_keys") follows it on WorkerClientChan, so the
// master handles the offer first. The master's reply holds every entry it
// knows: entries missing here are added, entries held here with another
// text are replaced by the master's. A replacement whose add fails puts
// the old line back. Nothing is removed here. Every line shown in the log
// is shown by ID, name and address only.
//
// The same thread then reports the key file's entry count and digest
// ("client_keys_digest") for the master's status view: at once, and again
// whenever they change (checked every kKeysDigestPeriod) while the link
// lives. An older master logs the flag as unknown and goes on.
#include <fmt/format.h>

#include <algorithm>

#include "toolchains/base/line_views.hpp"
#include "toolchains/base/thread_group.hpp"
#include "toolchains/file_tools/file_read.hpp"
#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"
#include "vt_cluster_daemon/vt_cluster_state/client_keys_entry.hpp"
#include "vt_common/client_keys_params.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/frame.hpp"

namespace vt_cluster_client {
namespace {

using namespace std::chrono_literals;
constexpr auto kKeysDigestPeriod = 10s;

bool BlankOrNul(std::string_view text) {
  const bool blank =
      std::ranges::all_of(text, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  const bool nul = !text.empty() && std::ranges::all_of(text, [](char c) { return c == '\0'; });
  return blank || nul;
}

}  // namespace

void TVTClusterClient::StartKeysReconciliation(const std::shared_ptr<LinkLife>& life) {
  (void)threads_.Spawn([this, life](std::stop_token group_stop) {
    const LinkStop stop(group_stop, *life);
    if (!toolchains::SleepFor(stop.Token(), VTState.Timings.ReconciliationDelay)) return;
    if (auto offered = SendClientKeysStartupCheck(stop.Token()); !offered) {
      Log(0, offered.error().message());
    }
    RequestMasterClientKeysStartup(stop.Token());
    std::optional<vt_cluster_state::TVTKeysDigest> sent;
    do {
      SendKeysDigest(stop.Token(), sent);
    } while (toolchains::SleepFor(stop.Token(), kKeysDigestPeriod));
  });
}

void TVTClusterClient::SendKeysDigest(const std::stop_token& stop,
                                      std::optional<vt_cluster_state::TVTKeysDigest>& sent) {
  auto& state = VTState;
  toolchains::Result<vt_cluster_state::TVTKeysDigest> keys;
  {
    toolchains::MutexLock lock(&state.ClientKeysMux);
    keys = vt_cluster_state::KeysDigestOf(state.ClientKeysMap);
  }
  if (!keys || (sent && *keys == *sent)) return;
  auto item = vt_common::MakeEncryptedItem(
      state.MasterKey(), vt_common::ClientKeysDigestText({keys->Entries, keys->Digest}));
  if (!item) return;
  std::string scratch;
  if (state.WorkerClientChan.push(
          vt_common::EncodeSingleItemFrame(vt_common::kClientKeysDigestFlag, *item, scratch),
          stop)) {
    sent = std::move(*keys);
  }
}

toolchains::Status TVTClusterClient::SendClientKeysStartupCheck(const std::stop_token& stop) {
  auto& state = VTState;
  auto bytes = toolchains::file_tools::FileReadBytes(state.Paths.ClientKeys());
  if (!bytes) {
    return toolchains::Fail(
        "TVTClusterClient:SendClientKeysStartupCheck:error - Failed to read client.keys file.");
  }
  auto active = state.ActiveAgentTableGet();
  if (!active) return std::unexpected(active.error());
  vt_common::ClientKeysStartupData offer;
  toolchains::ForEachLine(*bytes, [&](std::string_view line) {
    auto entry = vt_cluster_state::ParseClientKeysEntry(state.ReClientKeys, line);
    if (!line.empty() && entry && active->contains(entry->ID)) offer.ClientKeys.emplace_back(line);
  });
  auto groups = state.AgentGroupTableRead();
  if (!groups) {
    return toolchains::Fail(
        "TVTClusterClient:SendClientKeysStartupCheck:error - Failed to query global database: " +
        groups.error().message());
  }
  offer.AgentGroups = std::move(*groups);
  if (offer.ClientKeys.empty() && offer.AgentGroups.empty()) return {};
  auto item = vt_common::MakeEncryptedItem(state.MasterKey(),
                                           vt_common::MarshalClientKeysStartupData(offer));
  if (!item) {
    return toolchains::Fail(
        "TVTClusterClient:SendClientKeysStartupCheck:error - Failed to encrypt data to AES");
  }
  std::string scratch;
  (void)state.WorkerClientChan.push(
      vt_common::EncodeSingleItemFrame("client_keys_check", *item, scratch), stop);
  return {};
}

void TVTClusterClient::RequestMasterClientKeysStartup(const std::stop_token& stop) {
  (void)VTState.WorkerClientChan.push(
      vt_common::EncodeInteraction({"request_master_client_keys", std::nullopt}), stop);
}

void TVTClusterClient::RouteClientKeysStartupResponse(const ReceivedInteraction& message) {
  auto text = vt_common::ClientKeysAgentInfoParams(message, VTState.MasterKey(), Log);
  if (!text) {
    Log(0,
        "TVTClusterClient:OutClientRequestHandle:error - Failed to parse client keys from "
        "master startup check.");
    return;
  }
  if (BlankOrNul(*text)) {
    Log(0,
        "TVTClusterClient:OutClientRequestHandle:info - No client keys received from master, "
        "skipping startup check.");
    return;
  }
  std::vector<std::string> lines;
  toolchains::ForEachLine(*text, [&](std::string_view line) {
    const bool blank = std::ranges::all_of(
        line, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    if (!blank && line.find('\0') == std::string_view::npos) lines.emplace_back(line);
  });
  toolchains::MutexLock lock(&VTState.ClientKeysMux);
  Log(0, fmt::format("TVTClusterClient:OutClientRequestHandle:info - Starting client keys startup "
                     "check with {} keys.",
                     lines.size()));
  bool changed = false;
  for (const std::string& line : lines) changed |= TakeMasterClientKey(line);
  if (changed && !VTState.UpdateClientKeysMD5()) {
    Log(0,
        "TVTClusterClient:OutClientRequestHandle:error - Failed to update client keys MD5 file "
        "in memory after master startup check.");
  }
}

bool TVTClusterClient::TakeMasterClientKey(const std::string& line) {
  const auto shown = [&](std::string_view l) {
    return vt_cluster_state::ClientKeysEntryLogText(VTState.ReClientKeys, l);
  };
  auto entry = vt_cluster_state::ParseClientKeysEntry(VTState.ReClientKeys, line);
  const std::string id = entry ? entry->ID : shown(line);
  auto known = VTState.ClientKeysMap.find(id);
  if (known != VTState.ClientKeysMap.end() && known->second == line) return false;
  if (known == VTState.ClientKeysMap.end()) {
    auto added = VTState.ApplyClientKeysChange(line, "add");
    if (!added) {
      Log(0,
          fmt::format("TVTClusterClient:OutClientRequestHandle:error(0) - Failed to write client "
                      "key info for agent {}.",
                      id));
      Log(0, added.error().message());
      return false;
    }
    return true;
  }
  const std::string old_line = known->second;
  auto removed = VTState.ApplyClientKeysChange(line, "remove");
  if (!removed) {
    Log(0, "TVTClusterClient:OutClientRequestHandle:error(2) - Failed to update client.keys file");
    Log(0, removed.error().message());
    return false;
  }
  if (!removed->AsAsked) return true;  // still held; logged by ApplyClientKeysChange
  auto added = VTState.ApplyClientKeysChange(line, "add");
  if (added && added->AsAsked) {
    Log(0, fmt::format("TVTClusterClient:OutClientRequestHandle:info - Replaced client key entry "
                       "{} with the master's {}",
                       shown(old_line), shown(line)));
    return true;
  }
  Log(0,
      fmt::format("TVTClusterClient:OutClientRequestHandle:error(1) - Failed to write client key "
                  "info for agent {}.",
                  id));
  if (!added) Log(0, added.error().message());
  auto restored = VTState.ApplyClientKeysChange(old_line, "add");
  Log(0, fmt::format("TVTClusterClient:OutClientRequestHandle:{} - Restoring the entry {}{}",
                     restored && restored->AsAsked ? "info" : "error", shown(old_line),
                     restored && restored->AsAsked ? "" : " failed"));
  if (!restored) Log(0, restored.error().message());
  return true;
}

}  // namespace vt_cluster_client
