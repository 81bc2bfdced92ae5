// Frames of about 1 KiB carried over the cluster link, against raw TLS writes
// of the same bytes, both over loopback in this process with the same TLS
// classes and certificates.
//
//   BM_LinkFrames   a worker's frames queued on WorkerClientChan, written by
//                   the link's writer (TVTClusterClient), read, reassembled,
//                   decoded and dispatched by the master's receiving thread
//                   (TVTClusterServer); a frame counts when the dispatcher
//                   has handled it. The flag is one the dispatcher does not
//                   know, so its handling is the dispatcher's own: the
//                   catalogue walk and the "Unknown handler flag detected"
//                   line, which the master's log callback counts.
//   BM_RawTlsWrites the same frames written one per write call on a TlsConn
//                   from TlsDial and read by a thread on the accepted TlsConn
//                   until every byte has arrived.
//
// Each iteration carries a batch of frames and waits for the last one, so
// the rates are end-to-end (real time; several threads take part).
// link_frames_vs_raw_tls_ratio = frames/s of the first / frames/s of the
// second (bench/figures.py).
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "toolchains/net_tools/tls_context.hpp"
#include "toolchains/net_tools/tls_dial.hpp"
#include "toolchains/net_tools/tls_listener.hpp"
#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"
#include "vt_cluster_daemon/vt_cluster_client/link_testing.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_cluster_daemon/vt_cluster_server/server_testing.hpp"

namespace {

using namespace std::chrono_literals;
namespace net = toolchains::net;
namespace fs = std::filesystem;

constexpr int kBatch = 512;

// A count that a receiving thread raises and the benchmark thread waits on.
// Only the arrival that reaches the awaited total wakes the waiter, so the
// wait costs one wake-up per batch, not one per frame.
class Arrivals {
 public:
  void Add(int64_t n) {
    const int64_t now = count_.fetch_add(n, std::memory_order_acq_rel) + n;
    if (now >= target_.load(std::memory_order_acquire)) count_.notify_all();
  }
  // Call before the work that leads to `target` is started.
  void Expect(int64_t target) { target_.store(target, std::memory_order_release); }
  void Wait(int64_t target) {
    for (int64_t seen = count_.load(std::memory_order_acquire); seen < target;
         seen = count_.load(std::memory_order_acquire)) {
      count_.wait(seen, std::memory_order_acquire);
    }
  }

 private:
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> target_{0};
};
constexpr size_t kFrameBytes = 1024;
const std::string kMasterKey(32, 'k');

// A frame of the bench's flag whose length is the first at or above 1 KiB.
std::string BenchFrame() {
  for (size_t n = kFrameBytes / 2;; ++n) {
    std::string frame = vt_cluster_server::testing::Frame("bench_frame", {{std::string(n, 'x')}});
    if (frame.size() >= kFrameBytes) return frame;
  }
}

// A master (listener) and a provisioned worker (link) in temporary
// directories, connected over loopback.
struct LinkBed {
  std::string root;
  Arrivals dispatched;
  std::atomic<bool> worker_connected{false};
  std::unique_ptr<vt_cluster_state::TVTClusterState> master, worker;
  std::unique_ptr<vt_cluster_server::TVTClusterServer> server;
  std::unique_ptr<vt_cluster_client::TVTClusterClient> client;

  // The master's listener; its first start creates the certificates.
  bool StartMaster() {
    char pattern[] = "/tmp/vt_link_bench_XXXXXX";
    root = ::mkdtemp(pattern);
    master = vt_cluster_server::testing::MakeState(root + "/master", "master", MasterLog(),
                                                   kMasterKey);
    auto opts = vt_cluster_server::TVTClusterServerOpts::ForPaths(master->Paths);
    opts.ListenHost = "127.0.0.1";
    opts.ClusterPort = "0";
    opts.CLIPort = "0";
    auto made = vt_cluster_server::TVTClusterServer::Init(MasterLog(), *master, opts);
    if (!made) return false;
    server = std::move(*made);
    server->LaunchServerCoreThreads();
    return true;
  }

  bool StartWorker() {
    const vt_constants::TevraPaths worker_paths{.root = root + "/worker"};
    if (!vt_cluster_client::testing::ProvisionWorker(master->Paths.SslDir(),
                                                     worker_paths.SslDir())) {
      return false;
    }
    // The worker holds the key file already: no exchange on connecting.
    fs::create_directories(worker_paths.EtcDir());
    std::ofstream(worker_paths.CommsKey(), std::ios::binary) << kMasterKey;
    auto quiet = [](int, std::string_view) {};
    worker = vt_cluster_server::testing::MakeState(worker_paths.root, "worker", quiet, kMasterKey,
                                                   std::to_string(server->ListenerPort()));
    auto link = vt_cluster_client::TVTClusterClient::Init(quiet, *worker, worker->Config,
                                                          {.AttemptPause = 50ms});
    if (!link) return false;
    client = std::move(*link);
    client->LaunchClientCoreThreads();
    for (int i = 0; i < 500 && !worker_connected.load(); ++i) std::this_thread::sleep_for(10ms);
    return worker_connected.load();
  }

  ~LinkBed() {
    if (client) client->Stop();
    if (server) server->Stop();
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }

  toolchains::LogFn MasterLog() {
    return [this](int, std::string_view line) {
      if (line.ends_with("detected:bench_frame")) {
        dispatched.Add(1);
      } else if (line.ends_with(" connected.")) {
        worker_connected = true;
      }
    };
  }
};

void BM_LinkFrames(benchmark::State& state) {
  LinkBed bed;
  if (!bed.StartMaster() || !bed.StartWorker()) {
    state.SkipWithError("link did not connect");
    return;
  }
  const std::string frame = BenchFrame();
  int64_t target = 0;
  for (auto _ : state) {
    target += kBatch;
    bed.dispatched.Expect(target);
    for (int i = 0; i < kBatch; ++i) bed.worker->WorkerClientChan.push(frame);
    bed.dispatched.Wait(target);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_LinkFrames)->UseRealTime()->Unit(benchmark::kMillisecond);

// Raw TLS between the same certificates: the master's listener pair, the
// cluster client pair.
struct RawBed {
  std::unique_ptr<net::TlsListener> listener;
  std::unique_ptr<net::TlsConn> client, accepted;
  Arrivals received;  // bytes
  std::jthread reader;

  bool Start(const std::string& ssl_dir) {
    auto server_ctx =
        net::TlsServerContext::Create(ssl_dir + "vt_cluster_server.crt",
                                      ssl_dir + "vt_cluster_server.key",
                                      ssl_dir + "vt_cluster_client.crt");
    auto client_ctx = net::TlsClientContext::Create(
        ssl_dir + "vt_cluster_client.crt", ssl_dir + "vt_cluster_client.key",
        ssl_dir + "vt_cluster_server.crt");
    if (!server_ctx || !client_ctx) return false;
    auto l = net::TlsListener::Listen("127.0.0.1", 0, *server_ctx);
    if (!l) return false;
    listener = std::move(*l);
    std::jthread acceptor([this] {
      auto conn = listener->Accept();
      if (conn && (*conn)->Handshake(net::Deadline::After(10s))) accepted = std::move(*conn);
    });
    auto dialled = net::TlsDial("127.0.0.1", listener->Port(), **client_ctx);
    acceptor.join();
    if (!dialled || !accepted) return false;
    client = std::move(*dialled);
    reader = std::jthread([this](std::stop_token stop) { Read(stop); });
    return true;
  }

  void Read(const std::stop_token& stop) {
    std::array<char, 8192> buf;
    while (!stop.stop_requested()) {
      auto n = accepted->Read(buf, net::Deadline::After(100ms));
      if (!n) {
        if (net::IsTimeout(n.error())) continue;
        return;
      }
      received.Add(static_cast<int64_t>(*n));
    }
  }

  ~RawBed() {
    if (client) client->Close();
    reader = {};
    if (accepted) accepted->Close();
  }
};

void BM_RawTlsWrites(benchmark::State& state) {
  // The certificates come from a listener's first start, as on a master.
  LinkBed certs;
  if (!certs.StartMaster()) {
    state.SkipWithError("could not create the certificates");
    return;
  }
  RawBed bed;
  if (!bed.Start(certs.master->Paths.SslDir())) {
    state.SkipWithError("raw TLS connection failed");
    return;
  }
  const std::string frame = BenchFrame();
  int64_t target = 0;
  for (auto _ : state) {
    target += kBatch * static_cast<int64_t>(frame.size());
    bed.received.Expect(target);
    for (int i = 0; i < kBatch; ++i) {
      if (!bed.client->Write(frame, net::Deadline::After(10s))) state.SkipWithError("write");
    }
    bed.received.Wait(target);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_RawTlsWrites)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
