// Start and stop of the listener side: Init builds certificates, TLS
// settings and both listeners; LaunchServerCoreThreads starts the threads;
// Stop closes everything the server opened or accepted and joins.
#include <fmt/format.h>

#include "toolchains/net_tools/port.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"

namespace vt_cluster_server {
namespace {

using namespace std::chrono_literals;
namespace net = toolchains::net;

constexpr auto kIdlePollPeriod = 100ms;  // how often idle loops look at their stop token

}  // namespace

// The limiters read the member Opts, because the parameter has already been moved from; Opts must
// therefore stay declared before them in the class. Each port has its own limiter, so with the
// default of 64 a full cluster port leaves the operator port's slots untouched.
TVTClusterServer::TVTClusterServer(toolchains::LogFn log, vt_cluster_state::TVTClusterState& state,
                                   TVTClusterServerOpts opts)
    : VTState(state),
      Opts(std::move(opts)),
      Log(std::move(log)),
      cluster_handshakes_(Opts.MaxHandshakes, Opts.MaxHandshakesPerSource),
      cli_handshakes_(Opts.MaxHandshakes, Opts.MaxHandshakesPerSource) {}

// The threads capture a raw `this`, so they must be joined before the members are destroyed.
TVTClusterServer::~TVTClusterServer() { Stop(); }

toolchains::Result<std::unique_ptr<TVTClusterServer>> TVTClusterServer::Init(
    toolchains::LogFn log, vt_cluster_state::TVTClusterState& state) {
  return Init(std::move(log), state, TVTClusterServerOpts::ForPaths(state.Paths));
}

// The steps depend on each other: InitTLSConf loads the pairs that InitCerts made, and
// InitTLSListener needs the resulting TLSConf. On an error return, `s` is destroyed, and its
// destructor stops and joins the thread already started. No connection is accepted until
// LaunchServerCoreThreads runs.
toolchains::Result<std::unique_ptr<TVTClusterServer>> TVTClusterServer::Init(
    toolchains::LogFn log, vt_cluster_state::TVTClusterState& state, TVTClusterServerOpts opts) {
  // The thread keeps a raw pointer, which stays valid when the unique_ptr is moved to the caller,
  // since the object itself does not move.
  std::unique_ptr<TVTClusterServer> s(new TVTClusterServer(std::move(log), state, std::move(opts)));
  (void)s->threads_.Spawn([p = s.get()](std::stop_token st) { p->InitChanListener(st); });
  s->Log(0, "vt_webserver:Init: Initializing webserver log.");
  if (auto st = s->InitCerts(); !st) {
    s->Log(0, "vt_webserver:Init: Failed to Initalize TLS Certs.");
    return std::unexpected(st.error());
  }
  if (auto st = s->InitTLSConf(); !st) {
    s->Log(0, "vt_webserver:Init: Failed to Read TLS Certs from disk.");
    return std::unexpected(st.error());
  }
  if (auto st = s->InitTLSListener(); !st) {
    s->Log(0, "vt_webserver:Init: Failed to initialize TLS Listener.");
    return std::unexpected(st.error());
  }
  return s;
}

std::unique_ptr<TVTClusterServer> TVTClusterServer::WithoutListenersForTest(
    toolchains::LogFn log, vt_cluster_state::TVTClusterState& state) {
  return WithoutListenersForTest(std::move(log), state,
                                 TVTClusterServerOpts::ForPaths(state.Paths));
}

// Runs only the constructor: no certificates, no listeners and no thread waiting on ChanClose.
std::unique_ptr<TVTClusterServer> TVTClusterServer::WithoutListenersForTest(
    toolchains::LogFn log, vt_cluster_state::TVTClusterState& state, TVTClusterServerOpts opts) {
  return std::unique_ptr<TVTClusterServer>(
      new TVTClusterServer(std::move(log), state, std::move(opts)));
}

// Both ports are bound into locals before either member is set. If the operator port fails, the
// cluster listener is released on return, both members stay as they were and ListenerBound is not
// set.
toolchains::Status TVTClusterServer::InitTLSListener() {
  auto cluster_port = net::ParsePort(Opts.ClusterPort);
  if (!cluster_port) return std::unexpected(cluster_port.error());
  auto cluster = net::TlsListener::Listen(Opts.ListenHost, *cluster_port, TLSConf);
  if (!cluster) return std::unexpected(cluster.error());
  auto cli_port = net::ParsePort(Opts.CLIPort);
  if (!cli_port) return std::unexpected(cli_port.error());
  auto cli = net::TlsListener::Listen(Opts.ListenHost, *cli_port, TLSConf);
  if (!cli) return std::unexpected(cli.error());
  Listener = std::move(*cluster);
  CLIListener = std::move(*cli);
  VTState.Metrics.ListenerBound.store(true, std::memory_order_relaxed);
  return {};
}

void TVTClusterServer::InitChanListener(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // The timed wait lets the loop see a stop request within about 100 ms even if no close signal
    // ever comes.
    if (ChanClose.pop_for(kIdlePollPeriod)) {
      Log(0, "TVTClusterServer:InitChanListener: - Close signal received. Shutting down.");
      // Only raises the flag and leaves Stop to another thread: Stop joins this thread too, so
      // calling it from here would wait on itself.
      VTState.ChanMainBlock->Set(true);
      return;
    }
  }
}

// A node that is not master runs just the expiry watch and the accept loops. A listener that was
// never set gets no thread, so this also works after WithoutListenersForTest.
void TVTClusterServer::LaunchServerCoreThreads() {
  if (VTState.IsMaster()) {
    // The master's broadcasting threads of the feature work start here.
    (void)threads_.Spawn([this](std::stop_token st) { MessageWriteThread(st); });
    (void)threads_.Spawn([this](std::stop_token st) { BroadcastClientKeysThread(st); });
    (void)threads_.Spawn([this](std::stop_token st) { BroadcastAgentSharedConfigs(st); });
    (void)threads_.Spawn([this](std::stop_token st) { VTState.AgentSyncQueryWorkers(st); });
  }
  (void)threads_.Start("cert-expiry", [this](std::stop_token st) { CertExpiryWatchThread(st); });
  if (CLIListener) (void)threads_.Spawn([this](std::stop_token st) { TLSCLIListenerStart(st); });
  if (Listener) (void)threads_.Spawn([this](std::stop_token st) { TLSListenerStart(st); });
}

// Holds weak references, so tracking does not keep a finished connection alive. Expired entries
// are pruned at each new connection, which stops the list from growing with every peer ever
// accepted. StartConnThread calls this before spawning, so Stop also reaches connections still in
// their handshake.
void TVTClusterServer::TrackConn(const ConnPtr& conn) {
  toolchains::MutexLock lock(&conns_mu_);
  std::erase_if(accepted_, [](const auto& weak) { return weak.expired(); });
  accepted_.push_back(conn);
}

// The stop request comes first: accept loops woken by the closed listeners then see it and leave,
// and a connection accepted too late for the list below is refused a thread and closed by
// StartConnThread. Connections are closed before the join so that threads blocked on them can
// finish. A second call, as from the destructor, finds the list empty.
void TVTClusterServer::Stop() {
  threads_.RequestStop();
  if (Listener) Listener->Close();
  if (CLIListener) CLIListener->Close();
  // Strong references are gathered under conns_mu_ and dropped after its release, so it is never
  // held while DropConn takes WorkerClientMux.
  std::vector<ConnPtr> conns;
  {
    toolchains::MutexLock lock(&conns_mu_);
    for (const auto& weak : accepted_) {
      if (auto conn = weak.lock()) conns.push_back(std::move(conn));
    }
    accepted_.clear();
  }
  for (const auto& conn : conns) DropConn(conn);
  threads_.JoinAll();
}

void TVTClusterServer::DropConn(const ConnPtr& conn) {
  {
    toolchains::MutexLock lock(&VTState.WorkerClientMux);
    auto it = VTState.WorkerClients.find(conn->RemoteIP());
    // The map is keyed by IP alone, so a worker that re-dialled may already have a newer
    // connection there. If B has replaced A, dropping A leaves B registered.
    if (it != VTState.WorkerClients.end() && it->second == conn) VTState.WorkerClients.erase(it);
  }
  conn->Close();
}

}  // namespace vt_cluster_server
