/*
 * Keeps a bounded in-memory status record per worker address, and computes the digest by which
 * sets of key lines can be compared. Connected opens or resets a record and ties it to a link;
 * later reports carrying a link change it only while that link is the current, connected one.
 * Disconnected keeps the record readable until its address reconnects or its room is needed. All
 * access goes through mu_, and Snapshot hands out copies.
 */
#include "vt_cluster_daemon/vt_cluster_state/worker_status.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "toolchains/crypt/hasher.hpp"

namespace vt_cluster_state {

// The map iterates in id order, so equal maps give equal digests whatever the insertion order.
// Only the lines are hashed, not the ids: lines "a" and "b" become "a\nb\n" with Entries 2. The
// newline keeps "ab", "c" distinct from "a", "bc".
toolchains::Result<TVTKeysDigest> KeysDigestOf(
    const std::map<std::string, std::string>& lines_by_id) {
  std::string text;
  for (const auto& [id, line] : lines_by_id) {
    text += line;
    text += '\n';
  }
  auto digest = toolchains::crypt::md5hash(text);
  if (!digest) return std::unexpected(digest.error());
  std::string hex;
  // The cast keeps bytes from 0x80 up from being negative where char is signed; the padding turns
  // 0x0a into "0a".
  for (const char c : *digest) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return TVTKeysDigest{.Entries = static_cast<int64_t>(lines_by_id.size()), .Digest = hex};
}

// The caller holds mu_ and must not keep the pointer after releasing it. The link is compared by
// identity and never dereferenced; a late report from a replaced link gets null and is dropped.
TVTWorkerStatusBook::Entry* TVTWorkerStatusBook::LinkEntry(const std::string& addr,
                                                           const void* link) {
  auto found = entries_.find(addr);
  if (found == entries_.end() || found->second.Link != link || !found->second.Status.Connected) {
    return nullptr;
  }
  return &found->second;
}

// Frees a place by evicting the record disconnected longest ago: at capacity 2, with disconnects
// at times 10 and 20, the one from 10 goes. Connected records are never evicted, so it returns
// false when nothing else is left. The caller holds mu_.
bool TVTWorkerStatusBook::MakeRoom() {
  if (entries_.size() < capacity_) return true;
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const auto& gone = it->second.Status.DisconnectedAt;
    // Skipping records without a time also makes the dereferences below valid.
    if (it->second.Status.Connected || !gone) continue;
    if (oldest == entries_.end() || *gone < *oldest->second.Status.DisconnectedAt) oldest = it;
  }
  if (oldest == entries_.end()) return false;
  entries_.erase(oldest);
  return true;
}

void TVTWorkerStatusBook::Connected(const std::string& addr, const void* link, TimePoint now) {
  toolchains::MutexLock lock(&mu_);
  // A known address needs no room, so its reconnect evicts nobody. A new one that finds no room is
  // not recorded, and its later reports are ignored.
  if (!entries_.contains(addr) && !MakeRoom()) return;
  Entry& entry = entries_[addr];
  // Counters, paths and the old disconnect time belong to the previous connection and must not
  // carry over.
  entry = Entry{};
  entry.Status.Address = addr;
  entry.Status.Connected = true;
  entry.Status.ConnectedSince = now;
  entry.Link = link;
}

void TVTWorkerStatusBook::Disconnected(const std::string& addr, const void* link, TimePoint now) {
  toolchains::MutexLock lock(&mu_);
  // The old link's disconnect may arrive after the worker has reconnected; the link check keeps it
  // from marking the new connection as gone.
  if (Entry* entry = LinkEntry(addr, link)) {
    entry->Status.Connected = false;
    entry->Status.DisconnectedAt = now;
  }
}

void TVTWorkerStatusBook::MessageReceived(const std::string& addr, const void* link,
                                          std::string_view kind, TimePoint now) {
  toolchains::MutexLock lock(&mu_);
  Entry* entry = LinkEntry(addr, link);
  if (entry == nullptr) return;
  auto& last = entry->Status.LastMessage;
  // Created once and then reused, since a fresh object would lose the Kind buffer.
  if (!last) last.emplace();
  last->At = now;
  last->Kind.assign(kind.substr(0, kMaxStatusKindLength));  // keeps its room: no allocation
}

void TVTWorkerStatusBook::AlertForwarded(const std::string& addr, const void* link) {
  toolchains::MutexLock lock(&mu_);
  if (Entry* entry = LinkEntry(addr, link)) ++entry->Status.AlertsForwarded;
}

void TVTWorkerStatusBook::IntegrityReported(const std::string& addr, const void* link,
                                            const std::string& path, bool in_step, TimePoint now) {
  toolchains::MutexLock lock(&mu_);
  Entry* found = LinkEntry(addr, link);
  if (found == nullptr) return;
  Entry& entry = *found;
  // At the limit new paths are ignored, while known ones still update.
  if (!entry.PathInStep.contains(path) && entry.PathInStep.size() >= kMaxStatusPaths) return;
  entry.PathInStep[path] = in_step;
  // Counted afresh because a path may change sides: one in step and one differing gives 1 and 1,
  // and once the second is in step, 2 and 0.
  const auto in_step_count =
      std::ranges::count(entry.PathInStep, true, [](const auto& kv) { return kv.second; });
  entry.Status.LastIntegrity = TVTWorkerStatus::Integrity{
      .InStep = in_step_count,
      .Differing = static_cast<int64_t>(entry.PathInStep.size()) - in_step_count,
      .At = now};
}

void TVTWorkerStatusBook::TableStored(const std::string& addr, const std::string& agent,
                                      const std::string& table, int64_t rows, TimePoint now) {
  toolchains::MutexLock lock(&mu_);
  // No link is passed here, so a disconnected record is updated too; an unknown address is
  // ignored.
  if (auto found = entries_.find(addr); found != entries_.end()) {
    found->second.Status.LastTable = TVTWorkerStatus::Table{agent, table, rows, now};
  }
}

void TVTWorkerStatusBook::KeysReported(const std::string& addr, const void* link,
                                       TVTKeysDigest keys) {
  toolchains::MutexLock lock(&mu_);
  if (Entry* entry = LinkEntry(addr, link)) entry->Status.Keys = std::move(keys);
}

std::vector<TVTWorkerStatus> TVTWorkerStatusBook::Snapshot() const {
  toolchains::MutexLock lock(&mu_);
  std::vector<TVTWorkerStatus> out;
  out.reserve(entries_.size());
  // Only Status is copied; the link and the per-path map stay inside.
  for (const auto& [addr, entry] : entries_) out.push_back(entry.Status);
  return out;
}

}  // namespace vt_cluster_state
