#include "vt_cluster_daemon/vt_cluster_node/diagnostics_server.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <pthread.h>

#include "vt_cluster_daemon/vt_cluster_node/process_info.hpp"

namespace vt_cluster_node {
namespace {

constexpr size_t kWorkerThreads = 2;
constexpr const char* kText = "text/plain; charset=utf-8";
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
    : queue_depths_(std::move(queue_depths)),
      proc_dir_(std::move(proc_dir)),
      server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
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
}

TVTDiagnosticsServer::~TVTDiagnosticsServer() {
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
  if (bound <= 0) return toolchains::Fail(fmt::format("listen tcp {}:{}: bind failed", host, port));
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "diagnostics");
    server_->listen_after_bind();
  });
  return bound;
}

}  // namespace vt_cluster_node
