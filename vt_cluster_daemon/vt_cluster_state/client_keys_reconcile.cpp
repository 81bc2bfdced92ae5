// The master's side of the agent keys reconciliation that follows each
// worker link: ProcessClientKeyCheck adds the offered entries the master
// lacks through the registration daemon, and MasterClientKeysFrame builds
// the reply that carries every entry the master knows.
//
// Added entries go into ClientKeysMap as the key file holds them (so the
// watcher does not report them again and their tables are checked) and are
// queued for every other worker. An offered entry that is a removed
// registration (same ID and key as a removal record) is refused: a worker
// that was cut off while the agent was removed would otherwise bring it
// back. The same ID with another key is a new registration and is added.
// MasterClientKeysRemovalFrames gives the worker the removals it may have
// missed, as the "agent_remove" messages every removal is sent with.
#include <fmt/format.h>

#include "vt_cluster_daemon/vt_cluster_state/client_keys_entry.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/frame.hpp"

namespace vt_cluster_state {

toolchains::Status TVTClusterState::ProcessClientKeyCheck(
    const std::map<std::string, std::string>& offered,
    const std::shared_ptr<toolchains::net::Conn>& conn) {
  std::vector<std::string> unparsable;
  auto lines = ClientKeysFileLines(&unparsable);
  if (!lines) {
    return toolchains::Fail("TVTClusterState:ProcessClientKeyCheck:error - Read error: " +
                            lines.error().message());
  }
  for (const std::string& line : unparsable) {
    Log(0, "TVTClusterState:ProcessClientKeyCheck:error - Failed to parse expression for: " +
               ClientKeysEntryLogText(ReClientKeys, line));
  }
  std::vector<std::string> to_add;
  for (const auto& [id, line] : offered) {
    if (auto it = lines->find(id); it != lines->end() && it->second == line) {
      DebugLog("12",
               "TVTClusterState:ProcessClientKeyCheck:info - Client key information "
               "already exists for " +
                   id);
      continue;
    }
    if (ClientKeysTombstones.Matches(ReClientKeys, line)) {
      Log(0,
          "TVTClusterState:ProcessClientKeyCheck:warning - Refusing offered entry removed from "
          "the cluster: " +
              ClientKeysEntryLogText(ReClientKeys, line));
      continue;
    }
    to_add.push_back(line);
  }
  if (to_add.empty()) return {};
  TVTClientKeysBulkResult bulk = UpdateClientKeysBulk(to_add, "add");
  for (const toolchains::Error& error : bulk.Errors) Log(0, error.message());
  if (bulk.Done.empty()) return {};
  auto after = ClientKeysFileLines();
  for (const std::string& done : bulk.Done) {
    auto entry = ParseClientKeysEntry(ReClientKeys, done);
    std::string line = done;
    if (after) {
      auto it = after->find(entry->ID);
      if (it == after->end()) continue;  // gone again before the read
      line = it->second;
    }
    ClientKeysMap[entry->ID] = line;
    ClientKeysRegistered(entry->ID);
    if (!QueueClientKeysChange(ClientKeyBroadcastQueueChan, {line, "agent_add", false, conn},
                               Threads.Token())) {
      break;
    }
  }
  SaveClientKeysTombstones();
  if (!UpdateClientKeysMD5()) {
    return toolchains::Fail(
        "TVTClusterServer:BranchRequestHandle:error(add) - Failed to update client keys MD5 file "
        "in memory.");
  }
  return {};
}

toolchains::Result<std::string> TVTClusterState::MasterClientKeysFrame() {
  std::string joined;
  for (const auto& [id, line] : ClientKeysMap) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  auto item = vt_common::MakeEncryptedItem(MasterKey(), joined);
  if (!item) {
    return toolchains::Fail(
        "TVTClusterState:MasterClientKeysSend:error - Failed to encrypt data to AES");
  }
  std::string scratch;
  return vt_common::EncodeSingleItemFrame("client_keys_startup_response", *item, scratch);
}

std::vector<std::string> TVTClusterState::MasterClientKeysRemovalFrames() {
  std::vector<std::string> frames;
  const std::string key = MasterKey();
  std::string scratch;
  for (const std::string& line : ClientKeysTombstones.Lines()) {
    auto entry = ParseClientKeysEntry(ReClientKeys, line);
    if (!entry || ClientKeysMap.contains(entry->ID)) continue;
    auto item = vt_common::MakeEncryptedItem(key, line);
    if (!item) {
      Log(0, "TVTClusterState:MasterClientKeysSend:error - Failed to encrypt data to AES");
      return {};
    }
    frames.push_back(vt_common::EncodeSingleItemFrame("agent_remove", *item, scratch));
  }
  return frames;
}

}  // namespace vt_cluster_state
