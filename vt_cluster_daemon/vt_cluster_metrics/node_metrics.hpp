// TVTNodeMetrics: the node's counters and gauges for the diagnostics
// endpoint's /metrics and /health pages. One instance lives in the state
// (TVTClusterState::Metrics) from its creation; the sites that do the work
// bump it with relaxed atomic operations and take no lock, and the page
// reads it the same way (so one page is not one instant).
//
// Message kinds form a fixed label set: the flags of the two dispatchers'
// catalogues plus "other" for anything else, so no label is ever taken
// from the wire. FrameKind finds the kind of an outgoing frame from a
// bounded prefix of it (frames are "L:" + Base64 of {"flag":"...",...}).
//
// Times are Unix seconds; 0 means "never" (last success) or "not loaded"
// (certificate expiry).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vt_cluster_metrics {

inline constexpr std::array<std::string_view, 31> kMessageKinds{
    "agent_add",
    "agent_group_updates",
    "agent_remove",
    "agent_row_info",
    "agent_row_transfer",
    "alert_data",
    "alert_data_confirm",
    "client_keys_check",
    "client_keys_digest",
    "client_keys_startup_response",
    "cluster_status",
    "crc_fragment_req",
    "debug",
    "global_agent_info_sync_to_master",
    "malscan_agent",
    "malscan_all",
    "malscan_group",
    "malscan_response",
    "malware_scan",
    "master_config_hash_file",
    "master_key_sync",
    "request_master_client_keys",
    "shared_config_file_request",
    "shared_config_fragment",
    "sync_info_sca_timestamp_check",
    "sync_info_timestamp_check",
    "sync_init_keys",
    "sync_init_keys_ready",
    "sync_init_keys_resp",
    "sync_integrity_file",
    "update_file_fragment",
};
// Index of the "other" kind; every array below has kKindCount entries.
inline constexpr size_t kOtherKind = kMessageKinds.size();
inline constexpr size_t kKindCount = kMessageKinds.size() + 1;

// The label of kind index `kind` ("other" past the known ones).
[[nodiscard]] std::string_view KindLabel(size_t kind);
// The kind index of `flag`: its place in kMessageKinds, else kOtherKind.
[[nodiscard]] size_t KindOfFlag(std::string_view flag);
// The kind index of an outgoing frame ("L:" + Base64 of the envelope's
// JSON); kOtherKind when the frame does not begin {"flag":"<known>".
// Decodes at most a short prefix, whatever the frame's size.
[[nodiscard]] size_t FrameKind(std::string_view frame);

// The kinds of sync work whose successes are counted.
enum class TVTSyncKind : uint8_t { kKeys, kGroups, kRecords, kFiles, kTables };
inline constexpr std::array<std::string_view, 5> kSyncKindLabels{"keys", "groups", "records",
                                                                 "files", "tables"};

// The certificates a node loads. Listener: its own listener pair; pinned
// client: the client certificate its listener admits; link client and
// pinned master: a worker's link pair and its copy of the master's.
enum class TVTCertSlot : uint8_t { kListener, kPinnedClient, kLinkClient, kPinnedMaster };
inline constexpr std::array<std::string_view, 4> kCertSlotLabels{"listener", "pinned_client",
                                                                 "link_client", "pinned_master"};

struct TVTNodeMetrics {
  using Counter = std::atomic<uint64_t>;
  using Seconds = std::atomic<int64_t>;

  // Messages per kind; bytes count whole frames as they travel.
  std::array<Counter, kKindCount> FramesIn{};
  std::array<Counter, kKindCount> FramesOut{};
  std::array<Counter, kKindCount> BytesIn{};
  std::array<Counter, kKindCount> BytesOut{};

  // Peers served on the cluster port right now (workers on a master, the
  // local relay on a worker).
  std::atomic<int64_t> PeersConnected{0};
  // Worker link: up now, and connections made since start.
  std::atomic<bool> LinkUp{false};
  Counter LinkConnections{0};

  // Alerts: received (from workers on a master, from the relay on a
  // worker), forwarded to the master, written to the alert file, dropped.
  Counter AlertsReceived{0};
  Counter AlertsForwarded{0};
  Counter AlertsWritten{0};
  Counter AlertsDropped{0};
  // Worker: alerts forwarded and not yet confirmed written by the master
  // (kept for a resend), and those forgotten from that full buffer.
  std::atomic<int64_t> AlertsUnconfirmed{0};
  Counter AlertsUnconfirmedForgotten{0};

  std::array<Counter, kSyncKindLabels.size()> SyncDone{};
  std::array<Seconds, kSyncKindLabels.size()> SyncLastSuccess{};

  Counter DBExchangesAbandoned{0};

  // notAfter of each loaded certificate.
  std::array<Seconds, kCertSlotLabels.size()> CertNotAfter{};

  // Start-up milestones for /health.
  std::atomic<bool> RolesStarted{false};
  std::atomic<bool> ListenerBound{false};
  std::atomic<bool> MasterKeyHeld{false};

  // A received message: its flag ("" when it had none) and the length of
  // its Base64 text; the frame's "L:" head is counted as well.
  void CountIn(std::string_view flag, size_t b64_size) {
    const size_t kind = KindOfFlag(flag);
    size_t head = 2;  // one digit and the colon
    for (size_t n = b64_size; n >= 10; n /= 10) ++head;
    FramesIn[kind].fetch_add(1, std::memory_order_relaxed);
    BytesIn[kind].fetch_add(b64_size + head, std::memory_order_relaxed);
  }
  void CountOut(std::string_view frame) {
    const size_t kind = FrameKind(frame);
    FramesOut[kind].fetch_add(1, std::memory_order_relaxed);
    BytesOut[kind].fetch_add(frame.size(), std::memory_order_relaxed);
  }
  void CountOut(std::span<const std::string_view> frames) {
    for (const std::string_view frame : frames) CountOut(frame);
  }
  void SyncSucceeded(TVTSyncKind kind, std::chrono::system_clock::time_point at) {
    const auto i = static_cast<size_t>(kind);
    SyncDone[i].fetch_add(1, std::memory_order_relaxed);
    SyncLastSuccess[i].store(
        std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count(),
        std::memory_order_relaxed);
  }
  void SetCertNotAfter(TVTCertSlot slot, std::chrono::system_clock::time_point not_after) {
    CertNotAfter[static_cast<size_t>(slot)].store(
        std::chrono::duration_cast<std::chrono::seconds>(not_after.time_since_epoch()).count(),
        std::memory_order_relaxed);
  }
  static void Bump(Counter& counter, uint64_t by = 1) {
    counter.fetch_add(by, std::memory_order_relaxed);
  }
};

}  // namespace vt_cluster_metrics
