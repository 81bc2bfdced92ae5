// TVTWorkerStatusBook: the master's per-worker status book, kept for the
// operator's status request. Keyed by the worker's IPv4 address (the key of
// WorkerClients); one entry per worker link seen since start.
//
// An entry is made only by Connected (the cluster port's registration of a
// peer). Updates that come from a connection name it (`link`) and count
// only when it is the link Connected stored for that address; the others
// (the operator port, an older link, an address without an entry) are
// ignored, so they cost nothing and never show as the worker's. Disconnected marks the entry, and
// only when it names the link that Connected last stored: a newer link from the same address is not
// marked by the end of an older one. Marked entries keep their last values
// so the operator sees when a worker went away. The book holds at most
// `capacity` entries: a new address past that evicts the entry marked
// disconnected the longest, and is not kept when every entry is connected.
// Integrity verdicts are kept per listed path, at most kMaxStatusPaths per
// worker. A worker's key file is known by the entry count and digest it
// last reported (TVTKeysDigest).
//
// Thread-safety: every operation takes the book's own mutex, a leaf held
// for map work only (no wait, no write, no other lock).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolchains/base/result.hpp"
#include "toolchains/base/thread_annotations.hpp"
#include "vt_common/vt_common_typedef/cluster_status.hpp"

namespace vt_cluster_state {

inline constexpr size_t kMaxStatusWorkers = 1024;
inline constexpr size_t kMaxStatusPaths = 256;
inline constexpr size_t kMaxStatusKindLength = 64;

// A key file as the nodes compare it: its entry count and the MD5 (hex)
// of its entries' lines in ID order, each followed by "\n", so that two
// files holding the same entries in another order agree.
struct TVTKeysDigest {
  int64_t Entries = 0;
  std::string Digest;
  bool operator==(const TVTKeysDigest&) const = default;
};
[[nodiscard]] toolchains::Result<TVTKeysDigest> KeysDigestOf(
    const std::map<std::string, std::string>& lines_by_id);

// One worker as the book holds it.
struct TVTWorkerStatus {
  using TimePoint = std::chrono::system_clock::time_point;
  struct Message {
    TimePoint At;
    std::string Kind;
  };
  struct Integrity {
    int64_t InStep = 0;
    int64_t Differing = 0;
    TimePoint At;
  };
  struct Table {
    std::string Agent;
    std::string Name;
    int64_t Rows = 0;
    TimePoint At;
  };

  std::string Address;
  bool Connected = false;
  TimePoint ConnectedSince;
  std::optional<TimePoint> DisconnectedAt;
  std::optional<Message> LastMessage;
  uint64_t AlertsForwarded = 0;
  std::optional<Integrity> LastIntegrity;  // verdicts over the paths reported so far
  std::optional<Table> LastTable;
  std::optional<TVTKeysDigest> Keys;  // as last reported
};

class TVTWorkerStatusBook {
 public:
  using TimePoint = TVTWorkerStatus::TimePoint;

  explicit TVTWorkerStatusBook(size_t capacity = kMaxStatusWorkers) : capacity_(capacity) {}
  TVTWorkerStatusBook(const TVTWorkerStatusBook&) = delete;
  TVTWorkerStatusBook& operator=(const TVTWorkerStatusBook&) = delete;

  // `link` identifies the connection (its address in memory); it is only
  // compared, never followed. A reconnect starts the counters afresh.
  void Connected(const std::string& addr, const void* link, TimePoint now) LOCKS_EXCLUDED(mu_);
  void Disconnected(const std::string& addr, const void* link, TimePoint now) LOCKS_EXCLUDED(mu_);
  // `kind` is cut to kMaxStatusKindLength bytes.
  void MessageReceived(const std::string& addr, const void* link, std::string_view kind,
                       TimePoint now) LOCKS_EXCLUDED(mu_);
  void AlertForwarded(const std::string& addr, const void* link) LOCKS_EXCLUDED(mu_);
  // One file of an integrity report: whether its digest matched the master's.
  void IntegrityReported(const std::string& addr, const void* link, const std::string& path,
                         bool in_step, TimePoint now) LOCKS_EXCLUDED(mu_);
  void TableStored(const std::string& addr, const std::string& agent, const std::string& table,
                   int64_t rows, TimePoint now) LOCKS_EXCLUDED(mu_);

  void KeysReported(const std::string& addr, const void* link, TVTKeysDigest keys)
      LOCKS_EXCLUDED(mu_);

  // Every entry, by address.
  [[nodiscard]] std::vector<TVTWorkerStatus> Snapshot() const LOCKS_EXCLUDED(mu_);

 private:
  struct Entry {
    TVTWorkerStatus Status;
    const void* Link = nullptr;
    std::map<std::string, bool> PathInStep;
  };
  // The entry of `addr` while `link` is its current link, else null.
  [[nodiscard]] Entry* LinkEntry(const std::string& addr, const void* link)
      EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Room for one more entry; false when every entry is connected.
  [[nodiscard]] bool MakeRoom() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const size_t capacity_;
  mutable toolchains::Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

// The operator's view of `workers` on a master (worker_status_report.cpp):
// times as UTC texts; a worker's key file agrees ("yes"/"no") when its last
// report equals `master_keys`, "unknown" without a report or without
// `master_keys`.
[[nodiscard]] vt_common_typedef::TVTClusterStatus MasterClusterStatus(
    const std::vector<TVTWorkerStatus>& workers, const std::optional<TVTKeysDigest>& master_keys);

}  // namespace vt_cluster_state
