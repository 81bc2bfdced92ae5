/*
 * Serves short text pages over HTTP from a thread of its own. The constructor configures the
 * library's server and registers the handlers, Start binds on the caller's thread and then
 * launches the listening thread, and the destructor stops the server and joins that thread. Each
 * accepted connection passes through BoundedPool's queue to one of its workers, which runs the
 * handlers. Most handlers capture `this` and build their page afresh per request from the
 * callbacks and the proc directory held by the object, so the object must outlive the serving.
 */
#include "vt_cluster_daemon/vt_cluster_node/diagnostics_server.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "vt_cluster_daemon/vt_cluster_node/process_info.hpp"

namespace vt_cluster_node {
namespace {

// Every wait of one request: its read, its write and the keep-alive wait for
// the next request on the same connection.
constexpr time_t kIoTimeoutSec = 5;
constexpr time_t kKeepAliveSec = 2;
// A connection keeps its worker for as long as it is kept alive, so this limit makes a busy client
// give the worker back to those queued.
constexpr size_t kKeepAliveRequests = 16;
constexpr size_t kMaxRequestBody = 1024;  // requests are GETs

// The server's task queue: kWorkerThreads workers and at most kMaxQueued
// accepted connections waiting for one. When it is full the accept thread
// waits for room, so further connections wait in the kernel's backlog and
// cost the process no descriptor.
class BoundedPool final : public httplib::TaskQueue {
 public:
  // The threads start in the constructor's body, when the mutex and the queue they use at once are
  // already constructed.
  BoundedPool(size_t threads, size_t max_queued) : max_queued_(max_queued) {
    for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
  }
  // Relies on shutdown having joined the workers: destroying a std::thread that is still joinable
  // ends the process.
  ~BoundedPool() override = default;

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    // With max_queued_ jobs waiting the caller blocks here until Work takes one. Shutdown also
    // ends the wait, so a job pushed then may exceed the limit.
    room_.wait(lock, [this] { return jobs_.size() < max_queued_ || shutdown_; });
    jobs_.push_back(std::move(fn));
    work_.notify_one();
  }

  void shutdown() override {
    {
      // Set under the mutex, or a worker that has just found the queue empty could miss the wakeup
      // and sleep on. The lock is released before the joins because the workers need it to finish.
      std::lock_guard lock(mu_);
      shutdown_ = true;
    }
    work_.notify_all();
    room_.notify_all();
    for (auto& t : workers_) t.join();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [this] { return !jobs_.empty() || shutdown_; });
        if (jobs_.empty()) return;  // shut down and drained
        fn = std::move(jobs_.front());
        jobs_.pop_front();
        room_.notify_one();
      }
      // Run without the lock, so the other worker and the accept thread can use the queue while
      // this connection is served.
      fn();
    }
  }

  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<std::function<void()>> jobs_;
  bool shutdown_ = false;
  std::vector<std::thread> workers_;
};

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kIndex =
    "diagnostics of vc-cluster\n"
    "/debug/pprof/threads  threads with their state\n"
    "/debug/pprof/memory   memory figures\n"
    "/debug/pprof/queues   queue sizes and room\n";

}  // namespace

std::string QueuesText(const std::vector<vt_cluster_state::TVTQueueDepth>& depths) {
  std::string out;
  for (const auto& depth : depths) {
    out += fmt::format("{} {}/{}\n", depth.Name, depth.Size, depth.Capacity);
  }
  return out;
}

TVTDiagnosticsServer::TVTDiagnosticsServer(QueueDepthsFn queue_depths, std::string proc_dir)
    : TVTDiagnosticsServer(std::move(queue_depths), {}, std::move(proc_dir)) {}

TVTDiagnosticsServer::TVTDiagnosticsServer(QueueDepthsFn queue_depths, TVTDiagnosticsPages pages,
                                           std::string proc_dir)
    : queue_depths_(std::move(queue_depths)),
      pages_(std::move(pages)),
      proc_dir_(std::move(proc_dir)),
      server_(std::make_unique<httplib::Server>()) {
  // The library calls this when it starts listening and owns the pool it gets, so no worker exists
  // before Start.
  server_->new_task_queue = [] { return new BoundedPool(kWorkerThreads, kMaxQueued); };
  server_->set_read_timeout(kIoTimeoutSec, 0);
  server_->set_write_timeout(kIoTimeoutSec, 0);
  server_->set_keep_alive_timeout(kKeepAliveSec);
  server_->set_keep_alive_max_count(kKeepAliveRequests);
  server_->set_payload_max_length(kMaxRequestBody);
  // The library's default also sets SO_REUSEPORT, which would let a second
  // process share the port; address reuse alone is wanted.
  server_->set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server_->Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kIndex, kText);
  });
  server_->Get("/debug/pprof/threads", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(ThreadsText(proc_dir_), kText);
  });
  server_->Get("/debug/pprof/memory", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(MemoryText(proc_dir_), kText);
  });
  server_->Get("/debug/pprof/queues", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(QueuesText(queue_depths_()), kText);
  });
  AddPages();
}

// Runs in the constructor, so the routes are complete before any worker reads them.
void TVTDiagnosticsServer::AddPages() {
  if (pages_.Metrics) {
    server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(pages_.Metrics(), kMetricsType);
    });
  }
  if (pages_.Health) {
    server_->Get("/health", [this](const httplib::Request&, httplib::Response& res) {
      const TVTHealthVerdict verdict = pages_.Health();
      res.status = verdict.Status;
      res.set_content(verdict.Text + "\n", kText);
    });
  }
}

TVTDiagnosticsServer::~TVTDiagnosticsServer() {
  // The stop comes first because the thread returns from listening only then. A server that was
  // never started has no thread to join.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

toolchains::Result<int> TVTDiagnosticsServer::Start(const std::string& host, int port) {
  int bound = port;
  if (port == 0) {
    bound = server_->bind_to_any_port(host);
  } else if (!server_->bind_to_port(host, port)) {
    bound = -1;
  }
  // Both ways of binding report failure as -1 here, so one test covers them.
  if (bound <= 0) return toolchains::Fail(fmt::format("listen tcp {}:{}: bind failed", host, port));
  // The socket is already bound, so clients may connect as soon as Start returns.
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "diagnostics");
    server_->listen_after_bind();
  });
  return bound;
}

}  // namespace vt_cluster_node
