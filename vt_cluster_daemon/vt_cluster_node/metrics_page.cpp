// MetricsText and HealthVerdict: see metrics_page.hpp.
#include "vt_cluster_daemon/vt_cluster_node/metrics_page.hpp"

#include <fmt/format.h>

#include <atomic>
#include <span>
#include <utility>

namespace vt_cluster_node {
namespace {

namespace vm = vt_cluster_metrics;
namespace vs = vt_cluster_state;
using Label = std::pair<std::string_view, std::string_view>;

// Relaxed is enough because each counter is read by itself. Samples on one page may therefore come
// from slightly different moments.
uint64_t Read(const std::atomic<uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

// Writes families of the text format into one string.
class TextWriter {
 public:
  // Must come before the family's samples, and once per family; the writer does not check either
  // rule.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  // Without labels the braces are left out, giving "name 3"; with one label the line is like
  // name{queue="WriteChan"} 3. Values are escaped here, so callers pass them raw, while metric and
  // label names are written as they are.
  template <typename Number>
  void Sample(std::string_view name, std::span<const Label> labels, Number value) {
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      for (size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) out_ += ',';
        out_ += fmt::format("{}=\"{}\"", labels[i].first, EscapeLabelValue(labels[i].second));
      }
      out_ += '}';
    }
    out_ += fmt::format(" {}\n", value);
  }
  template <typename Number>
  void One(std::string_view name, std::string_view type, std::string_view help, Number value) {
    Family(name, type, help);
    Sample(name, {}, value);
  }
  // One family with a sample per entry of `values`, labelled `label`=name.
  void PerLabel(std::string_view name, std::string_view type, std::string_view help,
                std::string_view label, std::span<const std::string_view> names,
                std::span<const std::atomic<uint64_t>> values) {
    Family(name, type, help);
    // The loop is bounded by `values` and indexes `names` unchecked, so `names` needs at least as
    // many entries, in the same order.
    for (size_t i = 0; i < values.size(); ++i) {
      const Label l{label, names[i]};
      // The span covers the single label `l`, which lives until the call returns.
      Sample(name, {&l, 1}, Read(values[i]));
    }
  }
  // Moves the text out, so this is the last call on a writer.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Goes through the queues twice, because the samples of one family have to stay together under its
// own header.
void WriteQueues(TextWriter& w, const std::vector<vs::TVTQueueDepth>& queues) {
  w.Family("vc_cluster_queue_items", "gauge", "Items waiting in each queue of the node.");
  for (const auto& q : queues) {
    const Label l{"queue", q.Name};
    w.Sample("vc_cluster_queue_items", {&l, 1}, q.Size);
  }
  w.Family("vc_cluster_queue_capacity_items", "gauge", "Room of each queue of the node.");
  for (const auto& q : queues) {
    const Label l{"queue", q.Name};
    w.Sample("vc_cluster_queue_capacity_items", {&l, 1}, q.Capacity);
  }
}

// For kUnknown neither branch writes anything, so a page asked for before the role is known has no
// role families.
void WriteRole(TextWriter& w, const vm::TVTNodeMetrics& m, TVTNodeRole role) {
  if (role == TVTNodeRole::kMaster) {
    w.One("vc_cluster_workers_connected", "gauge", "Workers connected to this master.",
          m.PeersConnected.load(std::memory_order_relaxed));
  }
  if (role != TVTNodeRole::kWorker) return;
  w.One("vc_cluster_link_up", "gauge", "1 while the link to the master is connected.",
        m.LinkUp.load(std::memory_order_relaxed) ? 1 : 0);
  // Read once, so the test and the subtraction below see the same value. Three connections give 2
  // reconnects; with none the result is held at 0, as the unsigned 0 - 1 would wrap to a huge
  // number.
  const uint64_t connections = Read(m.LinkConnections);
  w.One("vc_cluster_link_reconnects_total", "counter",
        "Connections to the master made after the first one.",
        connections > 0 ? connections - 1 : 0);
  w.One("vc_cluster_alerts_unconfirmed", "gauge",
        "Alerts forwarded and not yet confirmed written by the master (kept for a resend).",
        m.AlertsUnconfirmed.load(std::memory_order_relaxed));
  w.One("vc_cluster_alerts_unconfirmed_forgotten_total", "counter",
        "Unconfirmed alerts forgotten from the full resend buffer.",
        Read(m.AlertsUnconfirmedForgotten));
}

void WriteMessages(TextWriter& w, const vm::TVTNodeMetrics& m) {
  // Slot i of these names belongs to slot i of the four counter arrays. Kinds with a zero count
  // are written too, so a series exists before its first message.
  std::array<std::string_view, vm::kKindCount> kinds{};
  for (size_t i = 0; i < kinds.size(); ++i) kinds[i] = vm::KindLabel(i);
  w.PerLabel("vc_cluster_frames_received_total", "counter", "Messages received, by kind.", "kind",
             kinds, m.FramesIn);
  w.PerLabel("vc_cluster_frames_sent_total", "counter", "Messages sent, by kind.", "kind", kinds,
             m.FramesOut);
  w.PerLabel("vc_cluster_received_bytes_total", "counter", "Bytes of messages received, by kind.",
             "kind", kinds, m.BytesIn);
  w.PerLabel("vc_cluster_sent_bytes_total", "counter", "Bytes of messages sent, by kind.", "kind",
             kinds, m.BytesOut);
}

// Written whatever the role, so a counter that this node does not use still appears with its
// current value.
void WriteAlerts(TextWriter& w, const vm::TVTNodeMetrics& m) {
  w.One("vc_cluster_alerts_received_total", "counter", "Alerts received.", Read(m.AlertsReceived));
  w.One("vc_cluster_alerts_forwarded_total", "counter", "Alerts sent on to the master.",
        Read(m.AlertsForwarded));
  w.One("vc_cluster_alerts_written_total", "counter", "Alerts written to the alert file.",
        Read(m.AlertsWritten));
  w.One("vc_cluster_alerts_dropped_total", "counter", "Alerts dropped.", Read(m.AlertsDropped));
}

void WriteSyncs(TextWriter& w, const vm::TVTNodeMetrics& m) {
  w.PerLabel("vc_cluster_syncs_total", "counter", "Sync operations that succeeded, by kind.",
             "kind", vm::kSyncKindLabels, m.SyncDone);
  // One constant for the header and the samples keeps the two names from drifting apart.
  constexpr std::string_view kLast = "vc_cluster_sync_last_success_timestamp_seconds";
  w.Family(kLast, "gauge", "Unix time of the last successful sync of each kind; 0 for never.");
  for (size_t i = 0; i < vm::kSyncKindLabels.size(); ++i) {
    const Label l{"kind", vm::kSyncKindLabels[i]};
    w.Sample(kLast, {&l, 1}, m.SyncLastSuccess[i].load(std::memory_order_relaxed));
  }
  w.One("vc_cluster_db_exchanges_abandoned_total", "counter",
        "Database exchanges given up after their wait ran out.", Read(m.DBExchangesAbandoned));
}

void WriteCerts(TextWriter& w, const vm::TVTNodeMetrics& m,
                std::chrono::system_clock::time_point now) {
  constexpr std::string_view kName = "vc_cluster_certificate_expiry_seconds";
  // The header is written even when no certificate is loaded; the family then simply has no
  // samples.
  w.Family(kName, "gauge", "Seconds until each loaded certificate expires.");
  const int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  for (size_t i = 0; i < vm::kCertSlotLabels.size(); ++i) {
    // Zero marks a slot with no certificate; without the skip it would show as expired by the
    // whole Unix time. With now_s at 1800000000, an expiry of 1800003600 gives 3600, and one ten
    // seconds in the past gives -10, which is why the arithmetic is signed.
    const int64_t not_after = m.CertNotAfter[i].load(std::memory_order_relaxed);
    if (not_after == 0) continue;
    const Label l{"certificate", vm::kCertSlotLabels[i]};
    w.Sample(kName, {&l, 1}, not_after - now_s);
  }
}

}  // namespace

// Each input character is looked at once, so an added backslash is never escaped again: a"b
// becomes a\"b. The line feed matters most, since a raw one would split the sample over two lines.
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Each helper writes its families complete with their headers, so a family name must not be used
// by two of them.
std::string MetricsText(const TVTMetricsInput& input) {
  TextWriter w;
  WriteQueues(w, input.Queues);
  WriteRole(w, input.Metrics, input.Role);
  WriteMessages(w, input.Metrics);
  WriteAlerts(w, input.Metrics);
  WriteSyncs(w, input.Metrics);
  WriteCerts(w, input.Metrics, input.Now);
  return w.Take();
}

TVTHealthVerdict HealthVerdict(const vm::TVTNodeMetrics& metrics, TVTNodeRole role) {
  // The acquire load keeps the relaxed loads below from moving ahead of it; paired with a
  // releasing store, they see what was written before the roles were marked started. An unknown
  // role counts as starting even when that flag is set.
  if (role == TVTNodeRole::kUnknown || !metrics.RolesStarted.load(std::memory_order_acquire)) {
    return {503, "starting"};
  }
  if (!metrics.ListenerBound.load(std::memory_order_relaxed)) {
    return {503, "listener not bound"};
  }
  // A master is done at this point and its link and key flags are not looked at. On a worker the
  // link is tested first, so it is the reason given when the key is missing too.
  if (role == TVTNodeRole::kWorker) {
    if (!metrics.LinkUp.load(std::memory_order_relaxed)) return {503, "link to master down"};
    if (!metrics.MasterKeyHeld.load(std::memory_order_relaxed)) {
      return {503, "master key not held"};
    }
  }
  return {200, "ok"};
}

}  // namespace vt_cluster_node
