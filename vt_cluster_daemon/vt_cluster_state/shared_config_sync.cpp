// The shared configuration thread (both roles) and the worker's side of the
// sync: announcements compared with the worker's own digests, requests for
// the files that differ, and the transfers of the fragments that come back.
//
// The thread handles one queued fragment or announcement per turn (only
// when neither waits, a wait on the fragment queue of at most 10 ms stands
// for the poll); otherwise,
// once per interval (and at the first turn), it hashes the tree again. On
// the master the new map is announced; on a worker, transfers idle for two
// intervals are dropped.
//
// The worker asks for a file at most once per interval: while a request is
// fresh (made or answered by a fragment within the interval) the file is
// not asked again, so announcements of a large file that is still arriving
// do not start it over. A fragment is taken only for a file asked for.
// After a file is written its one digest is set from the written bytes, so
// n files received cost n file writes, not n walks of the tree.
#include <fmt/format.h>

#include "toolchains/base/go_format.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_cluster_daemon/vt_cluster_state/shared_config_files.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/frame.hpp"

namespace vt_cluster_state {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
constexpr std::string_view kThreadTag = "TVTClusterState:SharedConfigsIntegrityThread:";

std::string TransferKey(std::string_view dir_key, std::string_view file_name) {
  return fmt::format("{}/{}", dir_key, file_name);
}

}  // namespace

void TVTClusterState::SharedConfigsIntegrityThread(std::stop_token stop) {
  TVTSharedConfigTurn turn;
  turn.LastHash = Steady::now();
  while (!stop.stop_requested()) SharedConfigsTurn(turn, stop);
}

void TVTClusterState::SharedConfigsTurn(TVTSharedConfigTurn& turn, const std::stop_token& stop) {
  // Queued work first, without waiting: an announcement of the whole tree
  // is one item per file, and a wait per item would take longer than the
  // interval for a few hundred files, so announcements would pile up.
  if (auto fragment = SharedAgentConfigFragmentChan.try_pop()) {
    HandleSharedConfigFragment(*fragment);
    return;
  }
  if (auto hash = SharedAgentConfigClientRequestChan.try_pop()) {
    HandleSharedConfigAnnouncement(*hash);
    return;
  }
  if (auto fragment = SharedAgentConfigFragmentChan.pop_for(Timings.QueuePoll, stop)) {
    HandleSharedConfigFragment(*fragment);
    return;
  }
  const std::chrono::seconds interval = sharedConfigsSyncInterval();
  const auto now = Steady::now();
  if (IsWorker()) {
    for (const std::string& key : SharedConfigFragments.DropIdle(now, 2 * interval)) {
      Log(0, fmt::format("{}warning - Dropped the unfinished transfer of {}", kThreadTag, key));
      SharedConfigRequested.erase(key);
    }
  }
  if (!turn.FirstPass && now <= turn.LastHash + interval) return;
  const bool first = std::exchange(turn.FirstPass, false);
  turn.LastHash = now;
  std::vector<std::string> skipped;
  auto map = HashConfigDirectories(Paths.SharedDir(), &skipped);
  for (std::string& path : skipped) {
    if (!turn.SkipLogged.insert(path).second) continue;
    Log(0, fmt::format("{}warning - Skipped {}: not a regular file, or a top-level directory "
                       "named root",
                       kThreadTag, path));
  }
  if (!map) {
    Log(0, fmt::format("{}error(1) - {}", kThreadTag, map.error().message()));
    return;
  }
  SharedAgentConfigsHashMap = std::move(*map);
  if (!IsMaster()) return;
  {
    toolchains::MutexLock lock(&SharedConfigAnnouncedMux);
    SharedConfigAnnounced = SharedAgentConfigsHashMap;
  }
  Log(0, fmt::format("{}info - Broadcasting shared config hashes (interval {}, first_run={})",
                     kThreadTag, toolchains::FormatDuration(interval), first));
  (void)SharedAgentConfigBroadcastChan.push(TVTSharedConfigHashMap(SharedAgentConfigsHashMap),
                                            stop);
}

void TVTClusterState::HandleSharedConfigAnnouncement(
    const vt_common_typedef::TVTSharedConfigHash& hash) {
  const auto dir = SharedAgentConfigsHashMap.find(hash.Directory);
  if (dir != SharedAgentConfigsHashMap.end()) {
    const auto file = dir->second.find(hash.FileName);
    if (file != dir->second.end() && file->second == hash.Hash) return;
  }
  const std::string key = TransferKey(hash.Directory, hash.FileName);
  const auto now = Steady::now();
  const auto interval = sharedConfigsSyncInterval();
  if (auto asked = SharedConfigRequested.find(key);
      asked != SharedConfigRequested.end() && now < asked->second + interval) {
    return;  // asked for, or still arriving, within the interval
  }
  if (auto names = SharedConfigDirectoryKeyCheck(hash.Directory); !names) {
    Log(0, fmt::format("{}error - Refused announced directory {}: {}", kThreadTag,
                       toolchains::QuoteText(hash.Directory), names.error().message()));
    return;
  }
  if (auto names = SharedConfigFileNameCheck(hash.FileName); !names) {
    Log(0, fmt::format("{}error - Refused announced file name {}: {}", kThreadTag,
                       toolchains::QuoteText(hash.FileName), names.error().message()));
    return;
  }
  SharedConfigRequested[key] = now;
  RequestSharedConfigFile(hash.Directory, hash.FileName);
}

void TVTClusterState::RequestSharedConfigFile(const std::string& dir_key,
                                              const std::string& file_name) {
  auto item = vt_common::MakeEncryptedItem(
      MasterKey(), vt_common_typedef::EncodeJson(
                       vt_common_typedef::TVTSharedConfigFileRequest{dir_key, file_name}));
  if (!item) {
    Log(0, "TVTClusterState:RequestSharedConfigFile:error - Failed to aes encrypt data.");
    return;
  }
  std::string scratch;
  if (!WorkerClientChan.push_for(
          vt_common::EncodeSingleItemFrame("shared_config_file_request", *item, scratch),
          Timings.QueueRoomWait)) {
    Log(0, "TVTClusterState:RequestSharedConfigFile:error - Timeout sending to WorkerClientChan");
    SharedConfigRequested.erase(TransferKey(dir_key, file_name));
  }
}

void TVTClusterState::HandleSharedConfigFragment(
    const vt_common_typedef::TVTSharedConfigFileFragment& fragment) {
  const std::string key = TransferKey(fragment.Directory, fragment.FileName);
  const auto asked = SharedConfigRequested.find(key);
  if (asked == SharedConfigRequested.end()) {
    Log(0, fmt::format("{}error - Refused a fragment of a file not asked for: {}", kThreadTag,
                       toolchains::QuoteText(key)));
    return;
  }
  auto transfer = SharedConfigFragments.FindOrStart(key);
  toolchains::Result<vt_common::TVTFragmentAdd> added =
      transfer ? (*transfer)->Add({fragment.TotalFragments, std::to_string(fragment.Perms),
                                   fragment.Owner, fragment.Group},
                                  fragment.FragmentNumber, fragment.InternalData, Steady::now())
               : std::unexpected(transfer.error());
  if (!added) {
    Log(0, fmt::format("{}error - Refused a fragment of {}: {}", kThreadTag, key,
                       added.error().message()));
    return;
  }
  asked->second = Steady::now();
  if (!(*transfer)->Complete()) return;
  const std::string content = (*transfer)->Join();
  SharedConfigFragments.Erase(key);
  SharedConfigRequested.erase(key);
  auto written = WriteSharedConfig(fragment.FileName, fragment.Directory, fragment.Owner,
                                   fragment.Group, fragment.Perms, content);
  if (!written) {
    Log(0, written.error().message());
    return;
  }
  Log(0, fmt::format("{}info - Applied shared config file: {}/{}", kThreadTag, fragment.Directory,
                     fragment.FileName));
  if (auto digest = Hasher.Hash(content, "md5")) {
    SharedAgentConfigsHashMap[fragment.Directory][fragment.FileName] = std::move(*digest);
  }
}

}  // namespace vt_cluster_state
