// The accept loop of both ports, and what every accepted connection goes
// through before its port's own work: a handshake slot, a thread of its
// own, and the TLS handshake within Opts.HandshakeTimeout.
//
// Bounds, so that peers who connect and never authenticate cannot use up
// the node's descriptors and threads:
//   - a connection over the port's handshake limiter (in total, and per
//     source address) is closed at once, before any thread is made; one
//     warning per run of refusals, one line when slots are free again;
//   - a failed accept (out of descriptors or memory, mostly) or a thread
//     that cannot be started pauses the loop with back-off (100 ms doubling
//     to 1 s) instead of retrying at once, logged once per run; the
//     connection that got no thread is closed and the loop goes on.
#include <fmt/format.h>

#include <system_error>

#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"

namespace vt_cluster_server {
namespace {

namespace net = toolchains::net;

}  // namespace

void TVTClusterServer::AcceptLoop(std::stop_token stop, const AcceptPort& port) {
  net::AcceptBackoff backoff;
  net::FaultEpisode refused;
  while (!stop.stop_requested()) {
    auto accepted = port.listener->Accept();
    if (!accepted) {
      if (stop.stop_requested() || accepted.error().Is(toolchains::ErrorKind::kClosed)) return;
      PauseAccepting(stop, backoff,
                     fmt::format("{}:error - Failed to accept connection: {}", port.tag,
                                 accepted.error().message()));
      continue;
    }
    if (const size_t failures = backoff.OnAccepted(); failures > 0) {
      Log(0, fmt::format("{}:info - Accepting connections again after {} failed attempts", port.tag,
                         failures));
    }
    ConnPtr conn(std::move(*accepted));
    auto slot =
        std::make_shared<net::HandshakeLimiter::Slot>(port.limiter->TryAcquire(conn->RemoteIP()));
    if (!*slot) {
      if (refused.Note()) {
        Log(0, fmt::format("{}:warning - Too many connections awaiting their handshake; closing "
                           "new ones at once (first from {})",
                           port.tag, conn->RemoteAddr()));
      }
      conn->Close();
      continue;
    }
    if (const size_t n = refused.End(); n > 0) {
      Log(0, fmt::format("{}:info - Handshake slots free again; {} connections were refused",
                         port.tag, n));
    }
    if (!StartConnThread(port, conn, slot)) {
      PauseAccepting(stop, backoff,
                     fmt::format("{}:error - Failed to start a thread for {}; connection closed",
                                 port.tag, conn->RemoteAddr()));
    }
  }
}

void TVTClusterServer::PauseAccepting(std::stop_token stop, net::AcceptBackoff& backoff,
                                      std::string_view first_line) {
  bool starts = false;
  const auto pause = backoff.OnShortage(&starts);
  if (starts) Log(0, first_line);
  (void)toolchains::SleepFor(stop, pause);
}

bool TVTClusterServer::StartConnThread(const AcceptPort& port, const ConnPtr& conn,
                                       const HandshakeSlot& slot) {
  TrackConn(conn);
  try {
    if (failing_thread_starts_.load() > 0) {
      failing_thread_starts_.fetch_sub(1);
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    // Refused only once the server stops; the connection is closed then.
    if (!threads_.Spawn([this, port, conn, slot](std::stop_token st) {
          if (CompleteHandshake(st, port.tag, conn, *slot)) (this->*port.serve)(st, conn);
        })) {
      conn->Close();
    }
    return true;
  } catch (const std::system_error&) {
    conn->Close();
    return false;
  }
}

bool TVTClusterServer::CompleteHandshake(std::stop_token stop, std::string_view tag,
                                         const ConnPtr& conn, net::HandshakeLimiter::Slot& slot) {
  auto done = conn->Handshake(net::Deadline::After(Opts.HandshakeTimeout));
  slot.Release();
  if (done) return true;
  if (!stop.stop_requested()) {
    Log(0, fmt::format("{}:error - TLS handshake failed for {}: {}", tag, conn->RemoteAddr(),
                       done.error().message()));
  }
  conn->Close();
  return false;
}

void TVTClusterServer::FailThreadStartsForTest(int count) { failing_thread_starts_.store(count); }

}  // namespace vt_cluster_server
