// The receiver of one link connection: reassembles the master's frames,
// decodes each complete message and hands it to OutClientRequestHandle in
// this thread. It never re-dials itself. When the connection fails or the
// master closes it, and at the first framing fault (a frame over the
// bound included), Base64 or JSON error, it closes the connection and ends
// the link, whose writer then re-dials at once: nothing the master sends
// afterwards vanishes into a connection that no longer reads, no frame of
// ours vanishes into a dead socket, and a worker with nothing to send still
// notices that its master went away.
//
// Reads wait at most 100 ms so the thread sees its stop token; a closed
// connection ends a waiting read at once, so no shorter wait or pause after
// each read is needed to notice it.
#include <fmt/format.h>

#include <exception>

#include "toolchains/base/base64.hpp"
#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"
#include "vt_common/reassembly_lines.hpp"
#include "vt_common/receive_loop.hpp"

namespace vt_cluster_client {
namespace {

using namespace std::chrono_literals;
constexpr auto kLinkReadTimeout = 100ms;
constexpr size_t kReadSize = 8192;

}  // namespace

void TVTClusterClient::OutClientReceiver(std::stop_token stop, const ConnPtr& conn,
                                         LinkLife& life) {
  Log(0, "TVTClusterClient:OutClientReceiver: Initializing...");
  const vt_common::ReceiveOptions options{
      .read_timeout = kLinkReadTimeout,
      .read_size = kReadSize,
      .after_chunk =
          [this] {
            VTState.DebugLog(
                "3", "TVTClusterServer:BranchReceiver:fragment - Received fragment from master");
          },
  };
  const vt_common::ReceiveOutcome outcome = vt_common::RunReceiveLoop(
      *conn, options, vt_common::kWorkerLinkReassemblyLines, Log,
      [this](std::string_view message) { return HandleLinkMessage(message); }, stop);
  if (stop.stop_requested()) return;
  // A connection this end closed (after a failed write) is the writer's to
  // report, and the master's close is no error.
  if (outcome.end == vt_common::ReceiveEnd::kReadFailed &&
      !outcome.error->Is(toolchains::ErrorKind::kEof) &&
      !outcome.error->Is(toolchains::ErrorKind::kClosed)) {
    Log(0, fmt::format("TVTClusterClient:OutClientReceiver:error - {}", outcome.error->message()));
  }
  conn->Close();
  life.End();
}

// False when the message cannot be decoded: the receiver then ends the link.
bool TVTClusterClient::HandleLinkMessage(std::string_view b64_data) {
  auto json = toolchains::base64::Decode(b64_data);
  auto message = json ? vt_common_typedef::UnmarshalInteraction(*json)
                      : toolchains::Result<vt_common_typedef::ReceivedInteraction>(
                            std::unexpected(json.error()));
  VTState.Metrics.CountIn(message ? message->interaction.Flag : std::string_view(),
                          b64_data.size());
  if (!json) {
    Log(0, vt_common::kWorkerLinkReassemblyLines.invalid);
    return false;
  }
  if (!message) {
    Log(0, "TVTClusterClient:OutClientReceiver:error - Failed to unmarshal incoming request");
    return false;
  }
  try {
    OutClientRequestHandle(*message);
  } catch (const std::exception& e) {  // one failing handler must not end the link
    Log(0, fmt::format("TVTClusterClient:OutClientRequestHandle:error - {}", e.what()));
  }
  return true;
}

}  // namespace vt_cluster_client
