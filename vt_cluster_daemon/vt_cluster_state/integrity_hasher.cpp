// The integrity hasher (both roles): each pass, under IntegrityMux, checks
// the node's own settings files cluster.json and integrity_list.json and,
// on the master, takes the digest of every listed file.
//
// A settings file that is changed and still parses is taken over at once.
// One that cannot be read or parsed shuts the node down only when the
// check fails at two consecutive passes: an editor saving the file in place
// is caught half-written at one pass and whole at the next.
//
// The master rebuilds IntegrityHashMap each pass for the listed paths and
// keeps, beside each digest, the bytes it was taken of: those bytes and no
// later ones are sent to workers. A listed file that is missing or cannot
// be read keeps the digest and bytes of the last pass (logged); a listed
// cluster.json or integrity_list.json that does not parse keeps the last
// good copy; a file larger than a transfer can carry is left out.
#include <fmt/format.h>

#include "toolchains/base/go_format.hpp"
#include "toolchains/file_tools/file_read.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {
namespace {

constexpr std::string_view kHasherTag =
    "vt_cluster_state_typedef:TVTClusterState:LaunchIntegrityHasher:";
constexpr int kFailedPassesToStop = 2;

}  // namespace

bool TVTClusterState::ClusterDataHash() {
  const std::string path = Paths.ClusterJson();
  const auto fail = [&](std::string line) {
    Log(0, line);
    return false;
  };
  if (!toolchains::file_tools::FileExists(path)) {
    return fail("TVTClusterState:ClusterDataHash:error - File " + path + " does not exist");
  }
  auto bytes = toolchains::file_tools::FileReadBytes(path);
  if (!bytes) return fail("TVTClusterState:ClusterDataHash:error - Failed to read file " + path);
  auto digest = Hasher.Hash(*bytes, "md5");
  if (!digest) {
    return fail("TVTClusterState:ClusterDataHash:error - Failed to calculate md5 hash of file " +
                path);
  }
  toolchains::MutexLock lock(&ClusterDataMux);
  if (*digest == ClusterDataMD5) return true;
  if (auto checked = SettingsFileCheck(path, *bytes); !checked || !InitClusterData()) {
    return fail(
        "TVTClusterState:ClusterDataHash:error - Failed to unmarshal new cluster options into "
        "state.");
  }
  return true;
}

bool TVTClusterState::IntegrityFileHash() {
  constexpr std::string_view kTag =
      "vt_cluster_state_typedef:TVTClusterState:IntegrityFileHash:error - ";
  const std::string path = Paths.IntegrityListJson();
  auto bytes = toolchains::file_tools::FileReadBytes(path);
  if (!bytes) {
    Log(0, fmt::format("{}Failed to read {}", kTag, path));
    return false;
  }
  auto digest = Hasher.Hash(*bytes, "md5");
  if (!digest) {
    Log(0, fmt::format("{}Failed to hash file {}", kTag, path));
    return false;
  }
  if (*digest == IntegrityListMD5) return true;
  if (auto checked = SettingsFileCheck(path, *bytes); !checked) {
    Log(0, fmt::format("{}Failed to unmarshal integrity list: {}", kTag,
                       toolchains::QuoteText(checked.error().message())));
    return false;
  }
  if (auto loaded = InitIntegrityData(); !loaded) {
    Log(0, loaded.error().message());
    return false;
  }
  return true;
}

// The bytes of one listed file as the hasher takes them, or why not
// (already logged).
static std::optional<std::string> ReadListedFile(const TVTClusterState& state,
                                                 const std::string& path) {
  if (!toolchains::file_tools::FileExists(path)) {
    state.Log(0, fmt::format("{}error - File {} does not exist.", kHasherTag, path));
    return std::nullopt;
  }
  auto bytes = toolchains::file_tools::FileReadBytes(path);
  toolchains::Status usable = bytes ? toolchains::Status{} : std::unexpected(bytes.error());
  if (usable && bytes->size() > vt_constants::VT_MAX_FRAGMENTED_FILE_BYTES) {
    usable = toolchains::Fail("larger than a transfer carries");
  }
  if (usable) usable = state.SettingsFileCheck(path, *bytes);
  if (!usable) {
    state.Log(0, fmt::format("{}warning - Keeping the last good copy of {}: {}", kHasherTag, path,
                             usable.error().message()));
    return std::nullopt;
  }
  return std::move(*bytes);
}

// The master's digests of the listed files, rebuilt for the current list.
static void HashListedFiles(TVTClusterState& state) EXCLUSIVE_LOCKS_REQUIRED(state.IntegrityMux);
static void HashListedFiles(TVTClusterState& state) {
  std::map<std::string, std::string> digests;
  std::map<std::string, std::string> bytes_at;
  for (const std::string& path : state.IntegrityListedPaths()) {
    std::optional<std::string> bytes = ReadListedFile(state, path);
    std::optional<std::string> digest;
    if (bytes) {
      auto hashed = state.Hasher.Hash(*bytes, "md5");
      if (hashed)
        digest = std::move(*hashed);
      else
        state.Log(0, fmt::format("{}error - Failed to hash file {}", kHasherTag, path));
    }
    if (digest) {
      digests[path] = std::move(*digest);
      bytes_at[path] = std::move(*bytes);
    } else if (auto last = state.IntegrityHashMap.find(path);
               last != state.IntegrityHashMap.end()) {
      digests[path] = last->second;
      bytes_at[path] = std::move(state.IntegrityFileBytes[path]);
    }
  }
  state.IntegrityHashMap = std::move(digests);
  state.IntegrityFileBytes = std::move(bytes_at);
}

bool TVTClusterState::IntegrityHasherPass() {
  toolchains::MutexLock lock(&IntegrityMux);
  ClusterDataCheckFailures = ClusterDataHash() ? 0 : ClusterDataCheckFailures + 1;
  if (ClusterDataCheckFailures >= kFailedPassesToStop) {
    Log(0,
        "TVTClusterState:LaunchIntegrityHasher:error - Cluster data hash changed, triggering "
        "termination");
    return false;
  }
  IntegrityListCheckFailures = IntegrityFileHash() ? 0 : IntegrityListCheckFailures + 1;
  if (IntegrityListCheckFailures >= kFailedPassesToStop) {
    Log(0,
        "TVTClusterState:LaunchIntegrityHasher:error - Integrity file hash changed, triggering "
        "termination");
    return false;
  }
  if (IsMaster()) HashListedFiles(*this);
  return true;
}

void TVTClusterState::LaunchIntegrityHasher(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (!IntegrityHasherPass()) {
      ChanMainBlock->Set(true);
      return;
    }
    auto interval = ClusterDataInterval(kRecalculateIntegrityListInterval);
    if (!SleepFor(stop, interval ? *interval : std::chrono::seconds(60))) return;
  }
}

}  // namespace vt_cluster_state
