// TVTDiagnosticsServer: the node's diagnostics endpoint, plain HTTP, meant
// for the loopback address only (main binds 127.0.0.1:6060). Under
// "/debug/pprof/" it serves, as text:
//   /debug/pprof/          an index of the pages below
//   /debug/pprof/threads   every thread: id, state letter, name
//   /debug/pprof/memory    resident and virtual memory figures
//   /debug/pprof/queues    each queue of the node state: name, size, room
// and, when the pages are given, at the top level:
//   /metrics               the node's metrics, Prometheus text format 0.0.4
//   /health                200 "ok" or 503 with the reason (metrics_page.hpp)
// Every other path answers 404. The server runs in a thread of its own
// with a small worker pool; it never touches the node's locks (queue sizes
// are read under each queue's own lock; the pages' callbacks read atomics).
//
// Bounds: kWorkerThreads connections are served at once and at most
// kMaxQueued accepted ones wait; beyond that the server stops accepting
// until a worker is free, so clients that connect and say nothing hold a
// fixed number of descriptors. Reads, writes and the keep-alive wait are
// timed out (5 s, 5 s, 2 s).
//
// Start binds and returns at once; a port that is taken is the caller's to
// ignore. Destruction stops the server and joins its thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "toolchains/base/result.hpp"
#include "vt_cluster_daemon/vt_cluster_node/metrics_page.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state_types.hpp"

namespace httplib {
class Server;
}

namespace vt_cluster_node {

// Producers of the top-level pages; an empty one leaves its path at 404.
struct TVTDiagnosticsPages {
  std::function<std::string()> Metrics;
  std::function<TVTHealthVerdict()> Health;
};

class TVTDiagnosticsServer {
 public:
  // Connections served at once, and accepted ones waiting for a worker.
  static constexpr size_t kWorkerThreads = 2;
  static constexpr size_t kMaxQueued = 8;

  using QueueDepthsFn = std::function<std::vector<vt_cluster_state::TVTQueueDepth>()>;

  explicit TVTDiagnosticsServer(QueueDepthsFn queue_depths, std::string proc_dir = "/proc/self");
  TVTDiagnosticsServer(QueueDepthsFn queue_depths, TVTDiagnosticsPages pages,
                       std::string proc_dir = "/proc/self");
  ~TVTDiagnosticsServer();
  TVTDiagnosticsServer(const TVTDiagnosticsServer&) = delete;
  TVTDiagnosticsServer& operator=(const TVTDiagnosticsServer&) = delete;

  // Binds `host`:`port` (0 picks a free port) and serves from a new thread;
  // the bound port, or an error when binding failed. Call once.
  [[nodiscard]] toolchains::Result<int> Start(const std::string& host, int port);

 private:
  void AddPages();

  QueueDepthsFn queue_depths_;
  TVTDiagnosticsPages pages_;
  const std::string proc_dir_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

// The /debug/pprof/queues page for a list of depths.
[[nodiscard]] std::string QueuesText(const std::vector<vt_cluster_state::TVTQueueDepth>& depths);

}  // namespace vt_cluster_node
