/*
 * Turns a snapshot of the status book into the operator's view. MasterClusterStatus makes one line
 * per worker, in the order given, and LineOf fills it. Values the snapshot lacks are not assigned,
 * so those members keep the line type's defaults. It works on copies alone and takes no lock.
 */
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "vt_cluster_daemon/vt_cluster_state/worker_status.hpp"

namespace vt_cluster_state {
namespace {

using vt_common_typedef::TVTWorkerStatusLine;

std::string UtcText(TVTWorkerStatus::TimePoint at) {
  // The text stops at whole seconds because time_t is what gets formatted. The Z is literal text
  // and holds because gmtime breaks the time down in UTC.
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(at)));
}

std::string KeysAgree(const std::optional<TVTKeysDigest>& worker,
                      const std::optional<TVTKeysDigest>& master) {
  // Comes first because the comparison dereferences both sides.
  if (!worker || !master) return "unknown";
  return *worker == *master ? "yes" : "no";
}

TVTWorkerStatusLine LineOf(const TVTWorkerStatus& w, const std::optional<TVTKeysDigest>& master) {
  TVTWorkerStatusLine line{
      .Address = w.Address, .Connected = w.Connected, .ConnectedSince = UtcText(w.ConnectedSince)};
  if (w.DisconnectedAt) line.DisconnectedAt = UtcText(*w.DisconnectedAt);
  if (w.LastMessage) {
    line.LastMessageAt = UtcText(w.LastMessage->At);
    line.LastMessageKind = w.LastMessage->Kind;
  }
  line.AlertsForwarded = static_cast<int64_t>(w.AlertsForwarded);
  if (const auto& i = w.LastIntegrity) {
    line.LastIntegrity = {i->InStep, i->Differing, UtcText(i->At)};
  }
  if (const auto& t = w.LastTable) line.LastTable = {t->Agent, t->Name, t->Rows, UtcText(t->At)};
  line.KeyFileAgrees = KeysAgree(w.Keys, master);
  return line;
}

}  // namespace

vt_common_typedef::TVTClusterStatus MasterClusterStatus(
    const std::vector<TVTWorkerStatus>& workers, const std::optional<TVTKeysDigest>& master_keys) {
  vt_common_typedef::TVTClusterStatus status{.Role = "master", .Workers = {}};
  status.Workers.reserve(workers.size());
  for (const TVTWorkerStatus& w : workers) status.Workers.push_back(LineOf(w, master_keys));
  return status;
}

}  // namespace vt_cluster_state
