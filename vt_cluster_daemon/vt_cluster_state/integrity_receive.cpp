// A worker's side of the integrity-listed files: the digest reports, the
// transfers of the files the master sends back, and UpdateFile.
//
// A fragment is taken only for a path that is exactly one of the worker's
// own listed paths, and only as the fragment codec allows
// (vt_common/file_fragments.hpp): canonical numbers below the total, a
// bounded total, full-size data, a restart when total, mode, owner or
// group change. The file is written once every number is present. A
// transfer still incomplete when its time comes (Timings.CRCResetDelay
// after its last fragment) is asked again for its missing fragments; after
// Timings.CRCResetRounds such rounds it is dropped, so the next report
// starts afresh. Request frames are built under IntegrityMux and queued by
// the caller after it is released.
//
// UpdateFile replaces the file whole (temporary file + rename): a new file
// gets the master's bits masked to 0777, an existing one keeps its mode,
// owner and group from the master's table are set before the rename. A
// cluster.json or integrity_list.json that does not parse or lacks what
// the node needs is refused; one that passes is taken over at once.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "toolchains/base/go_format.hpp"
#include "toolchains/file_tools/atomic_replace.hpp"
#include "toolchains/file_tools/file_read.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/frame.hpp"

namespace vt_cluster_state {
namespace {

namespace ft = toolchains::file_tools;
using vt_common_typedef::EncodeJson;

constexpr size_t kMaxRequestsPerRound = 512;
constexpr std::string_view kUpdateTag = "vt_cluster_state_typedef:UpdateFile:";

std::optional<unsigned> ParsePermissionBits(std::string_view text) {
  unsigned bits = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bits, 8);
  if (text.empty() || text.size() > 4 || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return bits;
}

}  // namespace

std::vector<std::string> TVTClusterState::IntegrityReportFrames() {
  constexpr std::string_view kTag = "TVTClusterClient:OutClientIntegrityHashChecker:";
  const std::string key = MasterKey();
  std::vector<std::string> frames;
  std::string scratch;
  toolchains::MutexLock lock(&IntegrityMux);
  for (const auto& [prefix, names] : IntegrityUnmarshalledList) {
    for (const std::string& name : names) {
      const std::string path = prefix + name;
      if (FileCRCTimer.contains(path)) continue;  // a transfer is under way
      std::string digest(1, '\0');
      if (ft::FileExists(path)) {
        auto bytes = ft::FileReadBytes(path);
        if (!bytes) {
          Log(0, fmt::format("{}error - Failed to read file: {}", kTag, name));
          continue;
        }
        auto hashed = Hasher.Hash(*bytes, "md5");
        if (!hashed) {
          Log(0, fmt::format("{}error - Failed to md5 hash file: {}", kTag, name));
          continue;
        }
        digest = std::move(*hashed);
      } else {
        Log(0, fmt::format("{}info - File not found sending empty hash file: {}", kTag, name));
      }
      auto item = vt_common::MakeEncryptedItem(
          key, EncodeJson(vt_common_typedef::TVTIntegrityHash{path, digest}));
      if (!item) {
        Log(0, fmt::format("{}error - Failed to Encrypt file: {}", kTag, name));
        continue;
      }
      frames.push_back(vt_common::EncodeSingleItemFrame("sync_integrity_file", *item, scratch));
    }
  }
  return frames;
}

// The "crc_fragment_req" frames for the missing fragments of `path`.
static std::vector<std::string> CRCRequestFrames(TVTClusterState& state, const std::string& path,
                                                 const std::vector<uint64_t>& missing) {
  const std::string key = state.MasterKey();
  std::vector<std::string> frames;
  std::string scratch;
  for (const uint64_t number : missing) {
    const std::string text = std::to_string(number);
    state.Log(0, fmt::format("vt_cluster_client_typedef:OutClientRequestHandle:info - Sending CRC "
                             "file fragment request, for fragment: {} for file {}",
                             text, path));
    auto item = vt_common::MakeEncryptedItem(
        key, EncodeJson(vt_common_typedef::TVTFileFragmentRequest{path, text}));
    if (!item) {
      state.Log(0, fmt::format("vt_cluster_client_typedef:CRCFileRequestListSend:error - Failed to "
                               "aes encrypt data: {}:{}",
                               path, text));
      continue;
    }
    frames.push_back(vt_common::EncodeSingleItemFrame("crc_fragment_req", *item, scratch));
  }
  return frames;
}

// Writes a complete transfer and forgets it.
static void FinishTransfer(TVTClusterState& state, const std::string& path,
                           const vt_common::TVTFragmentAssembly& transfer)
    EXCLUSIVE_LOCKS_REQUIRED(state.IntegrityMux);
static void FinishTransfer(TVTClusterState& state, const std::string& path,
                           const vt_common::TVTFragmentAssembly& transfer) {
  const vt_common::TVTFragmentMeta meta = transfer.Meta();
  state.UpdateFile(transfer.Join(), path, meta.Mode, meta.Owner, meta.Group);
  state.FileFragments.Erase(path);
  state.FileCRCTimer.erase(path);
  state.FileCRCRounds.erase(path);
}

std::vector<std::string> TVTClusterState::ProcessFileFragment(
    const vt_common_typedef::TVTFileFragment& fragment) {
  constexpr std::string_view kTag = "vt_cluster_client_typedef:ProcessFileFragment:error - ";
  const std::string& path = fragment.FilePath;
  toolchains::MutexLock lock(&IntegrityMux);
  const std::vector<std::string> listed = IntegrityListedPaths();
  if (std::find(listed.begin(), listed.end(), path) == listed.end()) {
    Log(0, fmt::format("{}Refused a fragment of a file this node does not list: {}", kTag,
                       toolchains::QuoteText(path)));
    return {};
  }
  auto transfer = FileFragments.FindOrStart(path);
  if (!transfer) {
    Log(0, fmt::format("{}Refused a fragment of {}: {}", kTag, path, transfer.error().message()));
    return {};
  }
  auto added = (*transfer)->Add(
      {fragment.TotalFragments, fragment.Perms, fragment.Owner, fragment.Group},
      fragment.FragmentNumber, fragment.InternalData, vt_common::TVTFragmentClock::now());
  if (!added) {
    Log(0, fmt::format("{}Refused a fragment of {}: {}", kTag, path, added.error().message()));
    if (!FileCRCTimer.contains(path)) FileFragments.Erase(path);  // nothing taken yet
    return {};
  }
  if (!FileCRCTimer.contains(path)) FileCRCRounds[path] = 0;
  FileCRCTimer[path] = Clock::now() + Timings.CRCResetDelay;
  if ((*transfer)->Complete()) {
    FinishTransfer(*this, path, **transfer);
    return {};
  }
  if (!fragment.IsLastFragment || fragment.IsCRCFragment) return {};
  return CRCRequestFrames(*this, path, (*transfer)->Missing(kMaxRequestsPerRound));
}

std::vector<std::string> TVTClusterState::CRCFileTimeResetCheck() {
  std::vector<std::string> frames;
  toolchains::MutexLock lock(&IntegrityMux);
  const auto now = Clock::now();
  const std::map<std::string, Clock::time_point> due = FileCRCTimer;
  for (const auto& [path, when] : due) {
    if (now < when) continue;
    vt_common::TVTFragmentAssembly* transfer = FileFragments.Find(path);
    if (transfer != nullptr && transfer->Complete()) {
      FinishTransfer(*this, path, *transfer);
      continue;
    }
    if (transfer == nullptr || ++FileCRCRounds[path] > Timings.CRCResetRounds) {
      Log(0, fmt::format("vt_cluster_client_typedef:CRCFileTimeResetCheck:warning - Dropped the "
                         "transfer of {} after {} rounds of fragment requests",
                         path, Timings.CRCResetRounds));
      FileFragments.Erase(path);
      FileCRCTimer.erase(path);
      FileCRCRounds.erase(path);
      continue;
    }
    auto asked = CRCRequestFrames(*this, path, transfer->Missing(kMaxRequestsPerRound));
    std::move(asked.begin(), asked.end(), std::back_inserter(frames));
    FileCRCTimer[path] = now + Timings.CRCResetDelay;
  }
  return frames;
}

void TVTClusterState::UpdateFile(std::string_view content, const std::string& path,
                                 const std::string& perms, const std::string& owner,
                                 const std::string& group) {
  const auto bits = ParsePermissionBits(perms);
  if (!bits) {
    Log(0, fmt::format("{}error - Failed to parse permission bits.", kUpdateTag));
    return;
  }
  if (auto checked = SettingsFileCheck(path, content); !checked) {
    Log(0, fmt::format("{}error - Refused a copy of {} that the node could not run with: {}",
                       kUpdateTag, path, checked.error().message()));
    return;
  }
  auto ids = UserGroupIdsGet(owner, group);
  if (!ids) {
    Log(0, ids.error().message());
    return;
  }
  const ft::TReplaceOptions options{.Mode = *bits & 0777, .KeepExistingMode = true, .Owner = *ids};
  if (auto written = ft::FileReplaceAtomic(path, content, options); !written) {
    Log(0, fmt::format("{}error - Failed to write updated file to disk: {}", kUpdateTag, path));
    Log(0, written.error().message());
    return;
  }
  if (path == Paths.IntegrityListJson()) {
    if (auto loaded = InitIntegrityData(); !loaded) {
      Log(0, fmt::format("{}error - Failed to updated integrity list data.", kUpdateTag));
      Log(0, loaded.error().message());
    }
  } else if (path == Paths.ClusterJson()) {
    toolchains::MutexLock data_lock(&ClusterDataMux);
    if (auto loaded = InitClusterData(); !loaded) {
      Log(0, fmt::format("{}error - Failed to updated Cluster configuration data.", kUpdateTag));
      Log(0, loaded.error().message());
    }
  }
  Metrics.SyncSucceeded(TVTSyncKind::kFiles, Now());
  Log(0, fmt::format("{}info - Succesfully updated file: {}", kUpdateTag, path));
}

}  // namespace vt_cluster_state
