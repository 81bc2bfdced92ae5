/*
 * Serves the relay socket with two kinds of thread: Start accepts a client, and StartEventReceiver
 * reads from it and turns its lines into queued alerts. The connection registered in RelayState is
 * the gate between them: Start accepts only while none is registered, and the receiver clears it
 * as its last step. Init must have succeeded before Launch, because Start uses Listener unchecked.
 */
#include "vt_relay_daemon/vt_relay_unix_socket_server/unix_socket_server.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "toolchains/file_tools/file_owner.hpp"
#include "toolchains/net_tools/deadline.hpp"
#include "vt_relay_daemon/vt_relay_unix_socket_server/alert_line.hpp"

namespace vt_relay_unix_socket_server {
namespace {

using toolchains::net::Deadline;
using toolchains::net::UnixConn;
using toolchains::net::UnixListener;

constexpr const char* kListenerError = "TVTRelayUnixSocketServer:InitSocketListener:error - ";
// The receive loop reads in slices of at most this long and looks at its
// stop token between them. A read that times out is only followed by the
// next read, so the slices change nothing else; they spare Stop from
// closing the connection under a thread that is reading it.
constexpr std::chrono::milliseconds kStopCheck{200};

}  // namespace

TVTRelayUnixSocketServer::TVTRelayUnixSocketServer(vt_relay_daemon_state::TVTRelayState& state,
                                                   toolchains::LogFn log)
    : RelayState(state), Log(std::move(log)) {}

TVTRelayUnixSocketServer::~TVTRelayUnixSocketServer() { Stop(); }

toolchains::Result<std::unique_ptr<TVTRelayUnixSocketServer>> TVTRelayUnixSocketServer::Init(
    vt_relay_daemon_state::TVTRelayState& state, toolchains::LogFn log) {
  std::unique_ptr<TVTRelayUnixSocketServer> server(
      new TVTRelayUnixSocketServer(state, std::move(log)));
  // On failure the half-built server is destroyed on return, and its destructor closes a listener
  // that was already created.
  if (auto listening = server->InitSocketListener(); !listening) {
    return std::unexpected(listening.error());
  }
  return server;
}

toolchains::Status TVTRelayUnixSocketServer::InitSocketListener() {
  const std::string path = RelayState.Paths.RelaySocket();
  auto listener = UnixListener::Listen(path, UnixListener::kModeFromUmask);
  if (!listener)
    return toolchains::Fail(std::string(kListenerError) + "Failed to create relay_socket");
  // Stored before the ownership steps, so that a failure in them leaves the listener to Stop.
  Listener = std::move(*listener);

  namespace ft = toolchains::file_tools;
  const auto& opts = RelayState.Opts;
  const auto uid = ft::LookupUserId(opts.SocketUser);
  if (!uid) {
    return toolchains::Fail(
        fmt::format("{}Failed to find user {}", kListenerError, opts.SocketUser));
  }
  const auto gid = ft::LookupGroupId(opts.SocketGroup);
  if (!gid) {
    return toolchains::Fail(
        fmt::format("{}Failed to find group {}", kListenerError, opts.SocketGroup));
  }
  // Runs last because the socket file has to exist and both names have to be resolved to ids.
  if (!ft::ChownNoFollow(path, ft::TFileOwner{.Uid = *uid, .Gid = *gid})) {
    return toolchains::Fail(std::string(kListenerError) +
                            "Failed changing ownership on relay_socket");
  }
  return {};
}

void TVTRelayUnixSocketServer::Launch() {
  (void)threads_.Spawn([this](std::stop_token stop) { Start(stop); });
}

// The order matters. The stop request comes first, so that when Close makes a pending Accept fail,
// Start sees the request and returns without logging an error. Joining comes last and waits for
// the receiver to notice the request.
void TVTRelayUnixSocketServer::Stop() {
  threads_.RequestStop();
  // Null when Listen failed and Init is discarding the server.
  if (Listener) Listener->Close();
  threads_.JoinAll();
}

void TVTRelayUnixSocketServer::Start(std::stop_token stop) {
  Log(0, "TVTRelayUnixSocketServer:Start: Booting Socket Listener...");
  while (!stop.stop_requested()) {
    // The wait is bounded by AcceptRecheck and its result is ignored: either way the loop looks
    // again at the stop token and at the registration.
    if (RelayState.HasAnalysisdConn()) {
      (void)RelayState.WaitAnalysisdConnGone(RelayState.Opts.AcceptRecheck);
      continue;
    }
    auto accepted = Listener->Accept();
    if (!accepted) {
      if (stop.stop_requested()) return;
      Log(0, fmt::format("TVTRelayUnixSocketServer:Start:error - Failed to accept connection: {}",
                         accepted.error().message()));
      continue;
    }
    std::shared_ptr<UnixConn> conn = std::move(*accepted);
    // Registered before the receiver is spawned. The other way round, a receiver that ended at
    // once could clear first, and the late registration would then block further accepts for good.
    RelayState.SetAnalysisdConn(conn);
    // The lambda holds its own shared_ptr, so the connection outlives this loop iteration. If no
    // thread starts, nobody else would clear the registration, so it is taken back here.
    if (!threads_.Spawn([this, conn](std::stop_token st) { StartEventReceiver(conn, st); })) {
      RelayState.ClearAnalysisdConn();
      return;
    }
    Log(0, "vt_relay_unix_socket_server_typedef:Start - Unix socket connection established");
  }
}

void TVTRelayUnixSocketServer::StartEventReceiver(std::shared_ptr<UnixConn> conn,
                                                  std::stop_token stop) {
  Log(0, "TVTRelayUnixSocketServer:StartEventReceiver: Initializing...");
  const auto& opts = RelayState.Opts;
  TVTLineSplitter splitter(opts.MaxUnfinishedLine);
  std::string buffer(opts.ReadSize, '\0');
  // The shorter of the two wins: a ReadTimeout of 50ms gives 50ms slices, one of 10s gives 200ms
  // slices.
  const auto slice = std::min<std::chrono::milliseconds>(opts.ReadTimeout, kStopCheck);
  for (;;) {
    auto n = conn->Read(buffer, Deadline::After(slice));
    if (n) {
      ProcessSocketData(std::string_view(buffer.data(), *n), splitter);
      continue;
    }
    // A time-out means only that the client was quiet. When a stop is requested, an unfinished
    // line is discarded with the splitter, unlike after a lost connection.
    if (toolchains::net::IsTimeout(n.error())) {
      if (!stop.stop_requested()) continue;
      conn->Close();
      RelayState.ClearAnalysisdConn();
      return;
    }
    Log(0, "TVTRelayUnixSocketServer:StartEventReceiver:error - lost connection to socket client");
    std::vector<std::string> batch;
    // A last line without its break still counts: a stream ending in "--json_data:x" queues "x".
    splitter.Finish([&](std::string_view line) {
      if (auto text = AlertTextOf(line)) AddDataToNodeQueue(*text, batch);
    });
    QueueBatch(batch);
    // Clearing the registration lets Start accept the next client, so it follows both the queueing
    // and the close. The last alerts of this client thus precede those of the next.
    conn->Close();
    RelayState.ClearAnalysisdConn();
    return;
  }
}

void TVTRelayUnixSocketServer::ProcessSocketData(std::string_view chunk,
                                                 TVTLineSplitter& splitter) {
  std::vector<std::string> batch;
  // For "--json_data:a\nnoise\n--json_data:b\n" the batch becomes "a", "b". The text is a view
  // that ends with the callback, so AddDataToNodeQueue copies it.
  const bool dropped = splitter.Feed(chunk, [&](std::string_view line) {
    if (auto text = AlertTextOf(line)) AddDataToNodeQueue(*text, batch);
  });
  // Feed reports a dropped line once, however many chunks it spans. Alerts completed earlier in
  // the same chunk are still queued below.
  if (dropped) {
    Log(0, fmt::format("TVTRelayUnixSocketServer:ProcessSocketData:error - Dropped a line longer "
                       "than {} bytes without its end; skipping to the next line break.",
                       RelayState.Opts.MaxUnfinishedLine));
  }
  QueueBatch(batch);
}

void TVTRelayUnixSocketServer::AddDataToNodeQueue(std::string_view text,
                                                  std::vector<std::string>& batch) {
  // Reached by a bare "--json_data:" line, whose text is present but empty; it is logged and left
  // out while the rest of the batch goes on.
  if (text.empty()) {
    Log(0,
        "TVTRelayUnixSocketServer:AddDataToNodeQueue:error - Attempting to add empty data to "
        "alert queue.");
    return;
  }
  batch.emplace_back(text);
}

void TVTRelayUnixSocketServer::QueueBatch(std::vector<std::string>& batch) {
  // A read that completed no alert leaves the queue alone. The batch is moved from, so callers
  // must not use its contents afterwards.
  if (!batch.empty()) (void)RelayState.AddAlerts(std::move(batch));
}

}  // namespace vt_relay_unix_socket_server
