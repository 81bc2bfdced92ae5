// The /metrics and /health pages of the diagnostics endpoint, built from
// plain inputs so that the pages never take a lock of the node.
//
// MetricsText writes the Prometheus text format (version 0.0.4): each
// family once, with "# HELP" and "# TYPE" lines before its samples;
// counters are named *_total; times and sizes in seconds and bytes; label
// values escaped (backslash, double quote, line feed). Role-specific
// families appear once the role is known: connected workers on a master,
// link state and reconnects on a worker. A certificate shows up only once
// it has been loaded; its gauge is negative once it has expired.
//
// HealthVerdict: 503 "starting" until the roles have started; then 503
// with the first reason found (listener not bound; on a worker, link down,
// master key missing), else 200 "ok".
// Stateless; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "vt_cluster_daemon/vt_cluster_metrics/node_metrics.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state_types.hpp"

namespace vt_cluster_node {

enum class TVTNodeRole : uint8_t { kUnknown, kMaster, kWorker };

struct TVTMetricsInput {
  const vt_cluster_metrics::TVTNodeMetrics& Metrics;
  std::vector<vt_cluster_state::TVTQueueDepth> Queues;
  TVTNodeRole Role = TVTNodeRole::kUnknown;
  std::chrono::system_clock::time_point Now;
};

[[nodiscard]] std::string MetricsText(const TVTMetricsInput& input);

struct TVTHealthVerdict {
  int Status = 503;
  std::string Text;
};

[[nodiscard]] TVTHealthVerdict HealthVerdict(const vt_cluster_metrics::TVTNodeMetrics& metrics,
                                             TVTNodeRole role);

// A label value as the text format writes it between double quotes.
[[nodiscard]] std::string EscapeLabelValue(std::string_view value);

}  // namespace vt_cluster_node
