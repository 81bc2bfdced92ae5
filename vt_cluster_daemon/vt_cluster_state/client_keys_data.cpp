// The agent keys file client.keys at start (InitClientKeysData) and its
// digest refresh (UpdateClientKeysMD5), which the registration watcher and
// the key handlers run under ClientKeysMux. ClientKeysMap holds every entry
// under its ID; no log line or error text shows a key.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "toolchains/file_tools/file_read.hpp"
#include "toolchains/os_exec/exec.hpp"
#include "vt_cluster_daemon/vt_cluster_state/client_keys_entry.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {
namespace {

// The views point into bytes, which must outlive them. There is one more piece than there are line
// feeds: "a\n" gives "a" and "", and empty input gives one empty piece.
std::vector<std::string_view> SplitAtLineFeeds(std::string_view bytes) {
  std::vector<std::string_view> lines;
  size_t begin = 0;
  while (true) {
    const size_t end = bytes.find('\n', begin);
    lines.push_back(bytes.substr(begin, end == std::string_view::npos ? end : end - begin));
    if (end == std::string_view::npos) return lines;
    begin = end + 1;
  }
}

}  // namespace

toolchains::Status TVTClusterState::InitClientKeysData() {
  auto bytes = toolchains::file_tools::FileReadBytes(Paths.ClientKeys());
  if (!bytes) {
    return toolchains::Fail(
        "TVTClusterState:InitClientKeysData:error - Failed to read client.keys file.");
  }
  // The entries are collected here and moved into ClientKeysMap only once every line has parsed,
  // so a failed load leaves the map as it was.
  std::map<std::string, std::string> entries;
  for (const std::string_view line : SplitAtLineFeeds(*bytes)) {
    // Skips blank lines and the empty piece behind a final line feed, which would otherwise fail
    // to parse.
    if (line.empty()) continue;
    auto entry = ParseClientKeysEntry(ReClientKeys, line);
    if (!entry) {
      return toolchains::Fail(fmt::format(
          "TVTClusterState:InitClientKeysData:error - Failed to parse client.keys entry: {}",
          ClientKeysEntryLogText(ReClientKeys, line)));
    }
    // With two lines for one ID the later one wins. The value is the whole line, key included.
    entries.insert_or_assign(std::move(entry->ID), std::string(line));
  }
  ClientKeysMap = std::move(entries);
  (void)UpdateClientKeysMD5();
  // The load succeeds even when the digest refresh did not.
  return {};
}

toolchains::Result<TVTClientKeysMD5Update> TVTClusterState::UpdateClientKeysMD5() {
  const std::string path = Paths.ClientKeys();
  // Noted before touch creates the file, since afterwards its absence could no longer be seen.
  const bool recreated = !toolchains::file_tools::FileExists(path);
  if (recreated) {
    Log(0, "TVTClusterState:UpdateClientKeysMD5:info - No client.keys file detected");
    (void)toolchains::os_exec::Exec(false, "touch", {path});
    auto ids = UserGroupIdsGet("tevra", "tevra");
    if (!ids) {
      return toolchains::Fail(
          "TVTClusterState:AgentRegistrationWatcher:error - Failed to retrieve UID and GID for "
          "tevra user and group.");
    }
    if (!toolchains::file_tools::ChownNoFollow(path, *ids)) {
      return toolchains::Fail(
          "TVTClusterState:AgentRegistrationWatcher:error - Failed to change owner of client.keys "
          "file to tevra:tevra");
    }
  }
  auto bytes = toolchains::file_tools::FileReadBytes(path);
  if (!bytes) {
    return toolchains::Fail(
        fmt::format("TVTClusterState:AgentRegistrationWatcher:error - Read error: {}",
                    bytes.error().message()));
  }
  auto digest = Hasher.Hash(*bytes, "md5");
  if (!digest) {
    return toolchains::Fail(
        fmt::format("TVTClusterState:AgentRegistrationWatcher:error - Hash error: {}",
                    digest.error().message()));
  }
  // An unchanged file gives the default update without bytes, even if the file was just recreated.
  if (*digest == ClientKeysMD5) return TVTClientKeysMD5Update{};
  // Stored only after reading and hashing worked, so after a failure the next call still compares
  // with the last good digest. Storing it also makes each change reported just once.
  ClientKeysMD5 = std::move(*digest);
  return TVTClientKeysMD5Update{
      .Changed = true, .Bytes = std::move(*bytes), .Recreated = recreated};
}

}  // namespace vt_cluster_state
