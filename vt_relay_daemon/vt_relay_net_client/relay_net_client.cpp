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

namespace vt_relay_net_client {
namespace {

namespace net = toolchains::net;
using toolchains::net::Deadline;

constexpr const char* kClientPair = "vt_cluster_client";
constexpr const char* kNodeServerCert = "vt_cluster_server.crt";
constexpr std::chrono::milliseconds kConnectedCheck{100};  // queue thread's stop check
constexpr size_t kFramesPerWrite = 64;

}  // namespace

TVTRelayNetClient::TVTRelayNetClient(vt_relay_daemon_state::TVTRelayState& state,
                                     toolchains::LogFn log)
    : VTRelayState(state),
      ServerAddr(state.Opts.ServerAddr),
      DestinationPort(state.Opts.DestinationPort),
      Log(std::move(log)) {}

TVTRelayNetClient::~TVTRelayNetClient() { Stop(); }

void TVTRelayNetClient::Start() {
  (void)threads_.Spawn([this](std::stop_token stop) { OutClientConnectionHandlerStart(stop); });
  (void)threads_.Spawn([this](std::stop_token stop) { CheckAlertQueueThread(stop); });
}

void TVTRelayNetClient::Stop() {
  threads_.RequestStop();
  if (auto conn = CurrentConn()) conn->Close();
  threads_.JoinAll();
}

std::shared_ptr<net::TlsConn> TVTRelayNetClient::CurrentConn() {
  toolchains::MutexLock lock(&conn_mu_);
  return Conn;
}

toolchains::Result<std::unique_ptr<net::TlsConn>> TVTRelayNetClient::Dial() {
  auto port = net::ParsePort(DestinationPort);
  if (!port) return std::unexpected(port.error());
  const std::string dir = VTRelayState.Paths.SslDir();
  const std::string pair = dir + kClientPair;
  auto ctx = net::TlsClientContext::Create(pair + ".crt", pair + ".key", dir + kNodeServerCert);
  if (!ctx) return std::unexpected(ctx.error());
  return net::TlsDial(ServerAddr, *port, **ctx, VTRelayState.Opts.DialTimeout);
}

void TVTRelayNetClient::OutClientConnectionHandlerStart(std::stop_token stop) {
  Log(0,
      "vt_relay_net_client:TVTRelayNetClient:ConnectionHandlerStart: - Starting Client "
      "Connection Handler...");
  const auto& opts = VTRelayState.Opts;
  std::unique_ptr<net::TlsConn> dialed;
  for (int attempt = 0; attempt < opts.ConnectAttempts && !dialed; ++attempt) {
    if (attempt > 0 && !toolchains::SleepFor(stop, opts.ConnectPause)) return;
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
    return;
  }
  Log(0, "vt_relay_net_client:TVTRelayNetClient:ConnectionHandlerStart - connection established.");
  if (!toolchains::file_tools::FileExists(VTRelayState.Paths.CommsKey())) {
    Log(0,
        "vt_relay_net_client.TVTRelayNetClient:ConnectionHandlerStart: - Master encryption key "
        "not found...");
    VTRelayState.ChanMainBlock->Set(true);
    return;
  }
  std::shared_ptr<net::TlsConn> conn = std::move(dialed);
  {
    toolchains::MutexLock lock(&conn_mu_);
    Conn = conn;
  }
  if (stop.stop_requested()) return;  // Stop may have missed the connection
  connected_.Set(true);
  (void)threads_.Spawn([this, conn](std::stop_token) { OutClientReceiver(conn); });
}

void TVTRelayNetClient::OutClientReceiver(std::shared_ptr<net::TlsConn> conn) {
  Log(0, "vt_relay_net_client_typedef:OutClientReceiver: Initializing...");
  std::string buffer(VTRelayState.Opts.ReadSize, '\0');
  for (;;) {
    auto n = conn->Read(buffer, Deadline::After(VTRelayState.Opts.ReadTimeout));
    if (!n) {
      if (net::IsTimeout(n.error())) continue;
      if (n.error().Is(toolchains::ErrorKind::kEof)) {
        Log(0,
            "vt_relay_net_client_typedef:OutClientReceiver:info - detected closed "
            "connection...");
      }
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

void TVTRelayNetClient::CheckAlertQueueThread(std::stop_token stop) {
  while (!connected_.WaitFor(kConnectedCheck)) {
    if (stop.stop_requested()) return;
  }
  const std::shared_ptr<net::TlsConn> conn = CurrentConn();
  while (!stop.stop_requested()) {
    const std::vector<std::string> alerts = VTRelayState.TakeAlerts(VTRelayState.Opts.QueuePoll);
    if (!alerts.empty()) ProcessAlertQueue(alerts, *conn);
  }
}

void TVTRelayNetClient::ProcessAlertQueue(const std::vector<std::string>& alerts, net::Conn& conn) {
  std::string json;
  std::vector<std::string> frames;
  std::vector<std::string_view> views;
  // Groups of frames go out together, each frame still one write.
  for (size_t first = 0; first < alerts.size(); first += kFramesPerWrite) {
    frames.clear();
    const size_t end = std::min(alerts.size(), first + kFramesPerWrite);
    for (size_t i = first; i < end; ++i) {
      auto sealed = vt_common::MakeEncryptedItem(VTRelayState.AESMasterKey, alerts[i]);
      if (!sealed) {
        Log(0, "TVTRelayNetClient:ProcessAlertQueue:error - Failed to encrypt data to AES");
        continue;
      }
      frames.push_back(vt_common::EncodeSingleItemFrame("alert_data", *sealed, json));
    }
    views.assign(frames.begin(), frames.end());
    size_t written = 0;
    if (!conn.WriteFrames(views, Deadline::After(VTRelayState.Opts.WriteTimeout), &written)) {
      for (size_t i = written; i < frames.size(); ++i) {
        Log(0, "TVTRelayNetClient:ProcessAlertQueue:error - Failed to transmit data.");
      }
    }
  }
}

}  // namespace vt_relay_net_client
