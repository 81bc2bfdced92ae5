// Applying one agent key change through the registration daemon, and the
// key file's lines by ID.
//
// The daemon may refuse a request and still answer (an agent it already
// holds, a name in use); UpdateClientKeys counts that as done. So after
// every request the key file itself is read: ClientKeysMap's entry for the
// ID becomes the line the file now holds, or is erased when it holds none,
// and only that line is passed on by the callers. An outcome other than
// the one asked for is logged by ID, name and address, never by key.
#include <fmt/format.h>

#include "toolchains/base/line_views.hpp"
#include "toolchains/file_tools/file_read.hpp"
#include "vt_cluster_daemon/vt_cluster_state/client_keys_entry.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {
namespace {

bool SameEntry(const TVTClientKeysEntry& a, const TVTClientKeysEntry& b) {
  return a.ID == b.ID && a.Name == b.Name && a.IP == b.IP && a.Key == b.Key;
}

// The key file's line for `id` as ClientKeysFileLines maps it (the last
// one), or nullopt. A line's ID is the text up to the end of the entry
// pattern's first group, so only lines that begin with `id` can hold it:
// the others are not parsed, which keeps a bulk add linear in the file.
toolchains::Result<std::optional<std::string>> ClientKeysFileLine(const RE2& re,
                                                                  const std::string& path,
                                                                  std::string_view id) {
  auto bytes = toolchains::file_tools::FileReadBytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  std::optional<std::string> held;
  toolchains::ForEachLine(*bytes, [&](std::string_view line) {
    if (!line.starts_with(id)) return;
    auto entry = ParseClientKeysEntry(re, line);
    if (entry && entry->ID == id) held = std::string(line);
  });
  return held;
}

}  // namespace

toolchains::Result<std::map<std::string, std::string>> TVTClusterState::ClientKeysFileLines(
    std::vector<std::string>* unparsable) const {
  auto bytes = toolchains::file_tools::FileReadBytes(Paths.ClientKeys());
  if (!bytes) return std::unexpected(bytes.error());
  std::map<std::string, std::string> lines;
  toolchains::ForEachLine(*bytes, [&](std::string_view line) {
    if (line.empty()) return;
    auto entry = ParseClientKeysEntry(ReClientKeys, line);
    if (!entry) {
      if (unparsable != nullptr) unparsable->emplace_back(line);
      return;
    }
    lines.insert_or_assign(std::move(entry->ID), std::string(line));
  });
  return lines;
}

toolchains::Result<TVTClientKeysApplied> TVTClusterState::ApplyClientKeysChange(
    std::string_view entry, std::string_view operation) {
  if (auto done = UpdateClientKeys(entry, operation); !done) return std::unexpected(done.error());
  // UpdateClientKeys parsed the entry before asking the daemon.
  const TVTClientKeysEntry asked = *ParseClientKeysEntry(ReClientKeys, entry);
  const auto known = ClientKeysMap.find(asked.ID);
  // The registration a removal ends is the one this node knew.
  const std::string removed = known != ClientKeysMap.end() ? known->second : std::string(entry);
  auto read = ClientKeysFileLine(ReClientKeys, Paths.ClientKeys(), asked.ID);
  if (!read) {
    return toolchains::Fail(fmt::format(
        "TVTClusterState:ApplyClientKeysChange:error - Failed to read client.keys after {} of {}: "
        "{}",
        operation, ClientKeysEntryLogText(ReClientKeys, entry), read.error().message()));
  }
  std::optional<std::string> held = std::move(*read);
  const bool add = operation == "add";
  bool as_asked = !held;
  if (add) {
    auto fields = held ? ParseClientKeysEntry(ReClientKeys, *held) : std::nullopt;
    as_asked = fields && SameEntry(*fields, asked);
  }
  if (held) {
    ClientKeysMap[asked.ID] = *held;
    ClientKeysRegistered(asked.ID);
  } else {
    if (!add) ClientKeysRemoved(removed);
    ClientKeysMap.erase(asked.ID);
  }
  SaveClientKeysTombstones();
  if (!as_asked) {
    Log(0, fmt::format("TVTClusterState:ApplyClientKeysChange:warning - Registration daemon "
                       "refused to {} entry: {}; client.keys holds: {}",
                       operation, ClientKeysEntryLogText(ReClientKeys, entry),
                       held ? ClientKeysEntryLogText(ReClientKeys, *held) : "no entry"));
  }
  if (as_asked) Metrics.SyncSucceeded(TVTSyncKind::kKeys, Now());
  return TVTClientKeysApplied{.Held = std::move(held), .AsAsked = as_asked};
}

}  // namespace vt_cluster_state
