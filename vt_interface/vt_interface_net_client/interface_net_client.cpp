/*
 * Sends command arguments to the master over TLS, their values encrypted, and waits for at most
 * one reply. Init loads the key and Start spawns a thread that dials, publishes the connection and
 * then spawns a receiver and, after a delay, a sender. Those two share the connection, and the way
 * a query ends is reported through Raise. A stop request during dialing or between sends ends the
 * work without raising anything.
 */
#include "vt_interface/vt_interface_net_client/interface_net_client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "toolchains/base/base64.hpp"
#include "toolchains/base/go_format.hpp"
#include "toolchains/file_tools/file_read.hpp"
#include "toolchains/net_tools/port.hpp"
#include "toolchains/net_tools/tls_context.hpp"
#include "toolchains/net_tools/tls_dial.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/frame.hpp"
#include "vt_common/operator_params.hpp"
#include "vt_common/reassembly_lines.hpp"
#include "vt_common/receive_loop.hpp"
#include "vt_common/vt_common_typedef/malware_scan_response.hpp"

namespace vt_interface_net_client {
namespace {

namespace net = toolchains::net;
using vt_common_typedef::ReceivedInteraction;

constexpr const char* kKeyMissing =
    "vt_interface_net_client:TVTInterfaceNetClient:StartQueryConnection: - Master encryption key "
    "not found...";
constexpr const char* kKeyUnreadable =
    "vt_interface_net_client:TVTInterfaceNetClient:error - Failed to read master communication "
    "key from disk.";

}  // namespace

// One match anywhere decides for the whole list. Its two uses must agree: without a receiver, only
// the sender's kScanExit ends a query that was sent successfully.
bool HasScanExitRequest(const std::vector<TCliArg>& args) {
  return std::any_of(args.begin(), args.end(), [](const TCliArg& a) {
    return a.Flag == "malscan_all" || a.Flag == "malscan_group";
  });
}

toolchains::Result<std::unique_ptr<TVTInterfaceNetClient>> TVTInterfaceNetClient::Init(
    toolchains::LogFn log, PrintFn print, TVTInterfaceOpts opts) {
  const std::string key_path = opts.Paths.CommsKey();
  // Checked apart from the read so that a missing key has its own message; a file that disappears
  // after this check is reported as unreadable.
  if (!toolchains::file_tools::FileExists(key_path)) return toolchains::Fail(kKeyMissing);
  auto key = toolchains::file_tools::FileReadBytes(key_path);
  if (!key) return toolchains::Fail(kKeyUnreadable);
  return std::unique_ptr<TVTInterfaceNetClient>(new TVTInterfaceNetClient(
      std::move(*key), std::move(log), std::move(print), std::move(opts)));
}

// Members are initialized in the order the class declares them, not the order written here.
// ServerAddr and DestinationPort must be declared before Opts, which moves from the same
// parameter.
TVTInterfaceNetClient::TVTInterfaceNetClient(std::string key, toolchains::LogFn log, PrintFn print,
                                             TVTInterfaceOpts opts)
    : AESMasterKey(std::move(key)),
      ServerAddr(opts.ServerAddr),
      DestinationPort(opts.DestinationPort),
      Log(std::move(log)),
      Opts(std::move(opts)),
      print_(std::move(print)) {}

TVTInterfaceNetClient::~TVTInterfaceNetClient() {
  // Stop comes first, so a thread about to publish its connection sees the request. The join comes
  // last because the threads use this object's members.
  threads_.RequestStop();
  if (ConnPtr conn = Conn()) conn->Close();
  threads_.JoinAll();
}

// Copies the pointer under the lock, so callers can use the connection without holding the mutex.
ConnPtr TVTInterfaceNetClient::Conn() const {
  toolchains::MutexLock lock(&conn_mu_);
  return conn_;
}

void TVTInterfaceNetClient::Start(std::vector<TCliArg> args) {
  (void)threads_.Spawn(
      [this, args = std::move(args)](std::stop_token st) { StartQueryConnection(st, args); });
}

// Runs afresh for each attempt. Certificate and port errors return before the network is touched.
toolchains::Result<ConnPtr> TVTInterfaceNetClient::Dial() const {
  const std::string dir = Opts.Paths.SslDir();
  const std::string pair = dir + kClientPairName;
  auto ctx = net::TlsClientContext::Create(pair + ".crt", pair + ".key", dir + kServerCertFile);
  if (!ctx) return std::unexpected(ctx.error());
  auto port = net::ParsePort(DestinationPort);
  if (!port) return std::unexpected(port.error());
  auto conn = net::TlsDial(ServerAddr, *port, **ctx, Opts.DialTimeout);
  if (!conn) return std::unexpected(conn.error());
  return ConnPtr(std::move(*conn));
}

void TVTInterfaceNetClient::StartQueryConnection(std::stop_token stop,
                                                 const std::vector<TCliArg>& args) {
  Log(0,
      "vt_interface_net_client:TVTInterfaceNetClient:StartQueryConnection: - Starting Client "
      "Connection Handler...");
  ConnPtr conn;
  // With ConnectAttempts 3 the log shows attempts 0, 1 and 2, and a pause follows each failure,
  // the last included. With 0 nothing is dialed and the query ends as kTimeout.
  for (int attempt = 0; attempt < Opts.ConnectAttempts && !conn; ++attempt) {
    if (stop.stop_requested()) return;
    Log(0, fmt::format("vt_interface_net_client:TVTInterfaceNetClient:StartQueryConnection: - "
                       "Connection attempt: {}",
                       attempt));
    if (auto dialed = Dial()) {
      conn = std::move(*dialed);
    } else if (!toolchains::SleepFor(stop, Opts.AttemptPause)) {
      return;
    }
  }
  if (!conn) {
    Log(0, fmt::format("vt_interface_net_client:TVTInterfaceNetClient:StartQueryConnection:error "
                       "- Failed to establish connection to master at: {}:{}",
                       ServerAddr, DestinationPort));
    Raise(TVTQueryEnd::kTimeout);
    return;
  }
  {
    // The stop check and the store share one lock. Either the destructor finds conn_ and closes
    // it, or this thread sees the stop and closes the connection itself.
    toolchains::MutexLock lock(&conn_mu_);
    if (stop.stop_requested()) {  // the destructor has closed what it saw
      conn->Close();
      return;
    }
    conn_ = conn;
  }
  Log(0,
      "vt_interface_net_client:TVTInterfaceNetClient:StartQueryConnection - connection "
      "established.");
  if (!HasScanExitRequest(args)) {
    (void)threads_.Spawn([this, conn](std::stop_token st) { OutClientReceiver(st, conn); });
  }
  // The receiver is spawned before this delay, which gives it time to start reading. The sender's
  // closure copies conn and args because this function may return while the sender still runs.
  if (!toolchains::SleepFor(stop, Opts.SenderDelay)) return;
  (void)threads_.Spawn([this, conn, args](std::stop_token st) { LaunchQuery(st, conn, args); });
}

void TVTInterfaceNetClient::LaunchQuery(std::stop_token stop, const ConnPtr& conn,
                                        const std::vector<TCliArg>& args) {
  Log(0, fmt::format("TVTInterfaceNetClient:LaunchQuery:info - Launching query with {} arguments.",
                     toolchains::cli_tools::PlainForm(args)));
  // One frame for each argument, in order. Only the value is encrypted; the flag goes into the
  // interaction as it is. A failure midway does not take back the frames already written.
  for (const TCliArg& arg : args) {
    if (stop.stop_requested()) return;
    // The item draws its own salt; a failing random source fails it too.
    auto item = vt_common::MakeEncryptedItem(AESMasterKey, arg.Value);
    if (!item) {
      Log(0, "TVTInterfaceNetClient:LaunchQuery:error - Failed to encrypt master key message: " +
                 toolchains::QuoteText(item.error().message()));
      Raise(TVTQueryEnd::kClose);
      return;
    }
    const std::string frame = vt_common::EncodeInteraction(
        {.Flag = arg.Flag, .Data = std::vector<std::string>{std::move(*item)}});
    // The deadline is new for each frame, so three arguments may together take up to three times
    // WriteTimeout.
    if (!conn->Write(frame, net::Deadline::After(Opts.WriteTimeout))) {
      Log(0,
          "TVTInterfaceNetClient:LaunchQuery:error - Connection Write Timed out while sending "
          "request.");
      Raise(TVTQueryEnd::kTimeout);
      return;
    }
  }
  Log(0, "TVTInterfaceNetClient:LaunchQuery:info - Query sent to master.");
  // Other queries raise nothing here; their end comes from the receiver.
  if (HasScanExitRequest(args)) {
    Log(0, "TVTInterfaceNetClient:LaunchQuery:info - Malscan exit triggered.");
    Raise(TVTQueryEnd::kScanExit);
  }
}

void TVTInterfaceNetClient::OutClientReceiver(std::stop_token stop, const ConnPtr& conn) {
  Log(0, "vt_interface_net_client:OutClientReceiver: Initializing...");
  Raise(ReceiveReply(stop, conn));
}

// Waits for one reply. Every reassembly fault, a dropped incomplete message
// included, ends the wait; so does a read that fails or times out.
TVTQueryEnd TVTInterfaceNetClient::ReceiveReply(std::stop_token stop, const ConnPtr& conn) {
  const vt_common::ReceiveOptions options{.read_timeout = Opts.ReadTimeout,
                                          .idle_limit = Opts.ReadTimeout,
                                          .read_size = kReplyReadSize,
                                          .end_on_dropped_pending = true};
  TVTQueryEnd end = TVTQueryEnd::kClose;
  const vt_common::ReceiveOutcome outcome = vt_common::RunReceiveLoop(
      *conn, options, vt_common::kInterfaceReassemblyLines, Log,
      [&](std::string_view message) {
        // The callback can return only a bool, so the real result leaves through the captured
        // variable.
        end = HandleMessage(message);
        return false;  // one reply is all the tool waits for
      },
      stop);
  switch (outcome.end) {
    // The normal case: the callback's false, given after the first message, comes back as a
    // rejection.
    case vt_common::ReceiveEnd::kRejected:
      return end;
    case vt_common::ReceiveEnd::kReadFailed:
      if (outcome.error->Is(toolchains::ErrorKind::kEof)) {
        Log(0, "vt_interface_net_client:OutClientReceiver:info - detected closed connection...");
        return TVTQueryEnd::kClose;
      }
      // Read failures other than end of file are reported as timeouts.
      [[fallthrough]];
    case vt_common::ReceiveEnd::kIdle:
      Log(0, "vt_interface_net_client:OutClientReceiver:info - Connection to cluster timed out...");
      return TVTQueryEnd::kTimeout;
    case vt_common::ReceiveEnd::kStopped:
    case vt_common::ReceiveEnd::kFramingFault:
      break;
  }
  return TVTQueryEnd::kClose;
}

// Returns kClose on every path, since one message ends the wait whether or not it could be
// understood.
TVTQueryEnd TVTInterfaceNetClient::HandleMessage(std::string_view b64_message) {
  auto json = toolchains::base64::Decode(b64_message);
  if (!json) {
    Log(0, vt_common::kInterfaceReassemblyLines.invalid);
    return TVTQueryEnd::kClose;
  }
  auto message = vt_common_typedef::UnmarshalInteraction(*json);
  if (!message) {
    Log(0, "TVTInterfaceNetClient:OutClientReceiver:error - Failed to unmarshal incoming request");
    return TVTQueryEnd::kClose;
  }
  OutClientRequestHandle(*message);
  return TVTQueryEnd::kClose;
}

void TVTInterfaceNetClient::OutClientRequestHandle(const ReceivedInteraction& message) {
  // The flag's text counts only if the field was present; an absent flag is logged as unknown.
  const bool present = message.flag == vt_common_typedef::FieldState::kPresent;
  if (present && message.interaction.Flag == vt_common::kClusterStatusReplyFlag) {
    PrintStatus(message);
    return;
  }
  if (!present || message.interaction.Flag != "malscan_response") {
    Log(0, "Unknown handler flag recieved: " + message.FlagForLog());
    return;
  }
  auto response = vt_common::MalwareResponseParamsGet(message, AESMasterKey, Log);
  if (!response) {
    Log(0,
        "TVTInterfaceNetClient:OutClientRequestHandle:error - Failed to parse malscan_response "
        "from worker node...");
    return;
  }
  print_(vt_common_typedef::GoSyntax(*response));
}

void TVTInterfaceNetClient::PrintStatus(const ReceivedInteraction& message) {
  auto status = vt_common::ClusterStatusReplyGet(message, AESMasterKey, Log);
  if (!status) {
    Log(0, "TVTInterfaceNetClient:OutClientRequestHandle:error - Failed to read the status reply");
    print_("vc-interface: the node's status reply could not be read: " + status.error().message());
    // Set on failure too, because the user has been shown a message about the status. Both paths
    // set it before ReceiveReply returns, and so before the end is raised.
    StatusShown = true;
    return;
  }
  // JSON goes out in one print_ call, the plain form in one call for each line.
  if (StatusAsJson) {
    print_(vt_common_typedef::MarshalClusterStatus(*status, 2));
  } else {
    for (const std::string& line : vt_common_typedef::StatusLines(*status)) print_(line);
  }
  StatusShown = true;
}

}  // namespace vt_interface_net_client
