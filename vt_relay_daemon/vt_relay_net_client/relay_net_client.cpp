/*
 * Carries alerts from the relay state's queue to the node over TLS, on one sending thread that
 * dials, seals, writes and dials again after a failed write. Alerts taken but not sent stay in a
 * vector owned by that thread, so they survive a change of connection and go out before newer
 * ones. Each connection also gets a reading thread, which raises ChanMainBlock when the node ends
 * the stream. Conn, under conn_mu_, is how Stop reaches a connection that another thread is using.
 */
#include "vt_relay_daemon/vt_relay_net_client/relay_net_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "toolchains/base/base64.hpp"
#include "toolchains/file_tools/file_read.hpp"
#include "toolchains/net_tools/port.hpp"
#include "toolchains/net_tools/tls_dial.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/frame.hpp"
#include "vt_common/vt_common_typedef/interaction.hpp"
#include "vt_relay_daemon/vt_relay_net_client/salt_buffer.hpp"

namespace vt_relay_net_client {
namespace {

namespace net = toolchains::net;
using toolchains::net::Deadline;

constexpr const char* kClientPair = "vt_cluster_client";
constexpr const char* kNodeServerCert = "vt_cluster_server.crt";
constexpr size_t kFramesPerWrite = 64;
// How often the queue thread looks whether the node has finished an old
// connection.
constexpr std::chrono::milliseconds kRetiredCheck{10};

}  // namespace

TVTRelayNetClient::TVTRelayNetClient(vt_relay_daemon_state::TVTRelayState& state,
                                     toolchains::LogFn log)
    : VTRelayState(state),
      ServerAddr(state.Opts.ServerAddr),
      DestinationPort(state.Opts.DestinationPort),
      Log(std::move(log)) {}

TVTRelayNetClient::~TVTRelayNetClient() { Stop(); }

// The thread captures this, so the client must outlive it; the destructor ensures that by joining
// through Stop.
void TVTRelayNetClient::Start() {
  (void)threads_.Spawn([this](std::stop_token stop) { CheckAlertQueueThread(stop); });
}

// The order matters. The stop request comes first so that the queue thread does not take the
// closed connection for a failed write and dial again. Closing then ends the watch, which ignores
// its stop token and would otherwise keep the join waiting.
void TVTRelayNetClient::Stop() {
  threads_.RequestStop();
  if (auto conn = CurrentConn()) conn->Close();
  threads_.JoinAll();
}

// Returns a shared copy, so the caller can close the connection without holding conn_mu_ and it
// stays alive meanwhile.
std::shared_ptr<net::TlsConn> TVTRelayNetClient::CurrentConn() {
  toolchains::MutexLock lock(&conn_mu_);
  return Conn;
}

// The port is parsed and the TLS context built anew for each dial, so a bad port or certificate
// file counts as a failed attempt like a refused connection. File names are appended to SslDir()
// directly, which therefore has to end in a slash.
toolchains::Result<std::unique_ptr<net::TlsConn>> TVTRelayNetClient::Dial() {
  auto port = net::ParsePort(DestinationPort);
  if (!port) return std::unexpected(port.error());
  const std::string dir = VTRelayState.Paths.SslDir();
  const std::string pair = dir + kClientPair;
  auto ctx = net::TlsClientContext::Create(pair + ".crt", pair + ".key", dir + kNodeServerCert);
  if (!ctx) return std::unexpected(ctx.error());
  return net::TlsDial(ServerAddr, *port, **ctx, VTRelayState.Opts.DialTimeout);
}

std::shared_ptr<net::TlsConn> TVTRelayNetClient::OutClientConnectionHandlerStart(
    std::stop_token stop) {
  Log(0,
      "vt_relay_net_client:TVTRelayNetClient:ConnectionHandlerStart: - Starting Client "
      "Connection Handler...");
  const auto& opts = VTRelayState.Opts;
  std::unique_ptr<net::TlsConn> dialed;
  for (int attempt = 0; attempt < opts.ConnectAttempts && !dialed; ++attempt) {
    // Pauses only between attempts: three attempts, logged as 0, 1 and 2, have two pauses. A stop
    // during a pause returns null without raising ChanMainBlock.
    if (attempt > 0 && !toolchains::SleepFor(stop, opts.ConnectPause)) return nullptr;
    Log(0, fmt::format("vt_relay_net_client:TVTRelayNetClient:ConnectionHandlerStart: - "
                       "Connection attempt: {}",
                       attempt));
    if (auto conn = Dial()) dialed = std::move(*conn);
  }
  if (!dialed) {
    Log(0, fmt::format("vt_relay_net_client:TVTRelayNetClient:ConnectionHandlerStart:error - "
                       "Failed to establish connection to master at: {}:{}",
                       ServerAddr, DestinationPort));
    VTRelayState.ChanMainBlock->Set(true);
    return nullptr;
  }
  Log(0, "vt_relay_net_client:TVTRelayNetClient:ConnectionHandlerStart - connection established.");
  // Only the file's presence is checked; sealing uses the key that the state already holds in
  // memory.
  if (!toolchains::file_tools::FileExists(VTRelayState.Paths.CommsKey())) {
    Log(0,
        "vt_relay_net_client.TVTRelayNetClient:ConnectionHandlerStart: - Master encryption key "
        "not found...");
    VTRelayState.ChanMainBlock->Set(true);
    return nullptr;
  }
  std::shared_ptr<net::TlsConn> conn = std::move(dialed);
  {
    // Published before the stop check below. Stop requests the stop first and reads Conn
    // afterwards, so either it finds this connection and closes it, or the check sees the request.
    toolchains::MutexLock lock(&conn_mu_);
    Conn = conn;
  }
  if (stop.stop_requested()) return nullptr;  // Stop may have missed the connection
  // The watch holds its own reference, so the connection outlives its replacement in Conn for as
  // long as a read is running.
  if (!threads_.Spawn([this, conn](std::stop_token) { OutClientReceiver(conn); })) return nullptr;
  return conn;
}

void TVTRelayNetClient::OutClientReceiver(std::shared_ptr<net::TlsConn> conn) {
  Log(0, "vt_relay_net_client_typedef:OutClientReceiver: Initializing...");
  std::string buffer(VTRelayState.Opts.ReadSize, '\0');
  for (;;) {
    auto n = conn->Read(buffer, Deadline::After(VTRelayState.Opts.ReadTimeout));
    if (!n) {
      // A silent node is normal: the time-out bounds one read, not the life of the connection.
      if (net::IsTimeout(n.error())) continue;
      // This end closed it: a failed write (the queue thread dials again)
      // or Stop.
      if (n.error().Is(toolchains::ErrorKind::kClosed)) return;
      if (n.error().Is(toolchains::ErrorKind::kEof)) {
        Log(0,
            "vt_relay_net_client_typedef:OutClientReceiver:info - detected closed "
            "connection...");
      }
      // Reached on end of stream and on other read errors alike; only the first gets a log line.
      VTRelayState.ChanMainBlock->Set(true);
      return;
    }
    // Nothing the node sends is used; a chunk that is not a Base64 JSON
    // object is only noted.
    const auto decoded = toolchains::base64::DecodePartial(std::string_view(buffer.data(), *n));
    if (!vt_common_typedef::UnmarshalInteraction(decoded.bytes)) {
      Log(0, "vt_relay_net_client_typedef:OutClientReceiver:error - Failed to unmarshal.");
    }
  }
}

// The new connection is dialed before the wait for the old one, and nothing is written until that
// wait ends. Holding the old connection in retired keeps it alive so that PeerEnded can still be
// asked.
void TVTRelayNetClient::CheckAlertQueueThread(std::stop_token stop) {
  std::vector<std::string> unsent;  // taken from the queue, not yet sent
  std::shared_ptr<net::TlsConn> retired;
  while (!stop.stop_requested()) {
    const std::shared_ptr<net::TlsConn> conn = OutClientConnectionHandlerStart(stop);
    if (!conn) return;
    if (retired) {
      WaitRetired(stop, *retired);
      retired.reset();
    }
    if (!SendUntilFailure(stop, *conn, unsent)) return;
    retired = conn;
  }
}

bool TVTRelayNetClient::SendUntilFailure(const std::stop_token& stop, net::TlsConn& conn,
                                         std::vector<std::string>& unsent) {
  const std::stop_token state_stop = VTRelayState.StopToken();
  while (!stop.stop_requested() && !state_stop.stop_requested()) {
    // The queue is left alone while kept alerts remain, which preserves the order across
    // connections. An empty result means a stop on either token, and the loop condition then sorts
    // that out.
    if (unsent.empty()) unsent = VTRelayState.TakeAlerts(stop);
    if (unsent.empty()) continue;
    const size_t done = ProcessAlertQueue(unsent, conn);
    // If 10 alerts were taken and 4 are done, the remaining 6 stay and the next connection starts
    // with the fifth. A remainder is left only after a failed write, so it also tells the caller
    // to dial again.
    unsent.erase(unsent.begin(), unsent.begin() + static_cast<std::ptrdiff_t>(done));
    if (!unsent.empty()) return true;
  }
  return false;
}

// Polls until the peer has ended, the deadline passes or a stop is requested. The caller gets no
// result because it sends in the first two cases, and SendUntilFailure notices the stop itself.
void TVTRelayNetClient::WaitRetired(const std::stop_token& stop, const net::TlsConn& old) {
  const Deadline deadline = Deadline::After(VTRelayState.Opts.RetireWait);
  while (!old.PeerEnded()) {
    if (deadline.Expired()) {
      Log(0,
          "TVTRelayNetClient:CheckAlertQueueThread:warning - The node has not finished the "
          "previous connection; sending on the new one.");
      return;
    }
    if (!toolchains::SleepFor(stop, kRetiredCheck)) return;
  }
}

// The result counts from the start of alerts, not of the current group, so the caller can erase
// that many from the front.
size_t TVTRelayNetClient::ProcessAlertQueue(const std::vector<std::string>& alerts,
                                            net::Conn& conn) {
  std::string json;
  std::vector<std::string> frames;
  std::vector<size_t> frame_alert;  // the alert each frame carries
  std::vector<std::string_view> views;
  // One buffer per sending thread (see salt_buffer.hpp for why that is safe
  // in the relay).
  thread_local SaltBuffer salts;
  // Groups of frames go out together, each frame still one write.
  for (size_t first = 0; first < alerts.size(); first += kFramesPerWrite) {
    frames.clear();
    frame_alert.clear();
    // 150 alerts go out in groups of 64, 64 and 22; in the last, first is 128 and end is 150
    // rather than 192.
    const size_t end = std::min(alerts.size(), first + kFramesPerWrite);
    for (size_t i = first; i < end; ++i) {
      auto salt = salts.Next();
      // A missing salt takes the same path as a failed encryption: the alert is logged, skipped
      // and later counted as done, so it cannot block those behind it.
      auto sealed =
          salt ? vt_common::MakeEncryptedItemWithSalt(VTRelayState.AESMasterKey, *salt, alerts[i])
               : std::unexpected(salt.error());
      if (!sealed) {
        Log(0, "TVTRelayNetClient:ProcessAlertQueue:error - Failed to encrypt data to AES");
        continue;
      }
      frames.push_back(vt_common::EncodeSingleItemFrame("alert_data", *sealed, json));
      // Skipped alerts make frame and alert positions differ. If alert 1 of 0 to 3 cannot be
      // sealed, the frames carry 0, 2 and 3; a failure after one whole frame returns 2, so alerts
      // 0 and 1 are done and 2 is sent again.
      frame_alert.push_back(i);
    }
    if (frames.empty()) continue;
    // The views point into the strings of frames, so they are taken only once the group is
    // complete; a later push_back could move the strings.
    views.assign(frames.begin(), frames.end());
    // Restarts with each group, because it indexes frame_alert, which is refilled too.
    size_t written = 0;
    auto status =
        conn.WriteFrames(views, Deadline::After(VTRelayState.Opts.WriteTimeout), &written);
    if (!status) {
      Log(0, "TVTRelayNetClient:ProcessAlertQueue:error - Failed to transmit data.");
      Log(0, status.error().message());
      // Done up to the first frame that did not go out whole.
      return written < frame_alert.size() ? frame_alert[written] : end;
    }
  }
  return alerts.size();
}

}  // namespace vt_relay_net_client
