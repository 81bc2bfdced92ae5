// TVTInterfaceNetClient: the operator tool's one connection to the local
// node's operator port.
//
// Init reads the master key. Start runs StartQueryConnection in a thread:
// up to Opts.ConnectAttempts TLS dials (the node must present its own
// server certificate; the tool presents the cluster client pair), a pause
// after each failure; once connected, the receiver starts unless a request
// is a scan of all agents or of a group, and Opts.SenderDelay later the
// sender. The sender (LaunchQuery) writes one frame per argument, in order,
// each carrying the argument's value as one encrypted item. The receiver
// (OutClientReceiver) reassembles at most one reply and hands it to
// OutClientRequestHandle, which prints an accepted scan report or status
// reply (as lines, or as JSON when StatusAsJson) through the print
// callback.
//
// The threads report only through Raise(TVTQueryEnd); the first value wins
// and Ends.Wait() returns it. Nothing is retried.
//
// Ownership and threads: the client owns its threads. The destructor stops
// them, closes the connection (waking a blocked read or write) and joins;
// a dial in progress is waited for (at most Opts.DialTimeout). The program
// ends without destroying it.
// Thread-safety: Start once; Raise, Ends and Conn() from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "toolchains/base/bounded_queue.hpp"
#include "toolchains/base/log_fn.hpp"
#include "toolchains/base/result.hpp"
#include "toolchains/base/thread_annotations.hpp"
#include "toolchains/base/thread_group.hpp"
#include "toolchains/cli_tools/cli_parse.hpp"
#include "toolchains/net_tools/conn.hpp"
#include "vt_common/vt_common_typedef/interaction.hpp"
#include "vt_interface/vt_interface_net_client/interface_opts.hpp"
#include "vt_interface/vt_interface_net_client/query_end.hpp"

namespace vt_interface_net_client {

using ConnPtr = std::shared_ptr<toolchains::net::Conn>;
using PrintFn = std::function<void(std::string_view line)>;
using toolchains::cli_tools::TCliArg;

inline constexpr size_t kReplyReadSize = 1048576;

// True when some argument is a scan of all agents or of a group: the run
// then ends once the requests are written, without waiting for a reply.
[[nodiscard]] bool HasScanExitRequest(const std::vector<TCliArg>& args);

class TVTInterfaceNetClient {
 public:
  // Errors (also the texts to log):
  //   "vt_interface_net_client:TVTInterfaceNetClient:StartQueryConnection: - Master
  //    encryption key not found..." when the key file does not exist;
  //   "vt_interface_net_client:TVTInterfaceNetClient:error - Failed to read master
  //    communication key from disk." when it cannot be read.
  [[nodiscard]] static toolchains::Result<std::unique_ptr<TVTInterfaceNetClient>> Init(
      toolchains::LogFn log, PrintFn print, TVTInterfaceOpts opts = {});
  ~TVTInterfaceNetClient();
  TVTInterfaceNetClient(const TVTInterfaceNetClient&) = delete;
  TVTInterfaceNetClient& operator=(const TVTInterfaceNetClient&) = delete;

  // Starts the connecting thread for `args`.
  void Start(std::vector<TCliArg> args);

  // Thread bodies, public for tests that drive one step.
  void StartQueryConnection(std::stop_token stop, const std::vector<TCliArg>& args);
  void LaunchQuery(std::stop_token stop, const ConnPtr& conn, const std::vector<TCliArg>& args);
  void OutClientReceiver(std::stop_token stop, const ConnPtr& conn);
  void OutClientRequestHandle(const vt_common_typedef::ReceivedInteraction& message);

  void Raise(TVTQueryEnd end) { Ends.Set(end); }
  [[nodiscard]] ConnPtr Conn() const;

  const std::string AESMasterKey;
  const std::string ServerAddr;
  const std::string DestinationPort;
  const toolchains::LogFn Log;
  const TVTInterfaceOpts Opts;
  toolchains::Latch<TVTQueryEnd> Ends;
  bool StatusAsJson = false;             // set before Start
  std::atomic<bool> StatusShown{false};  // a status reply was printed

 private:
  TVTInterfaceNetClient(std::string key, toolchains::LogFn log, PrintFn print,
                        TVTInterfaceOpts opts);

  [[nodiscard]] toolchains::Result<ConnPtr> Dial() const;
  // Reads, decodes and handles one reply; the end it calls for.
  [[nodiscard]] TVTQueryEnd ReceiveReply(std::stop_token stop, const ConnPtr& conn);
  [[nodiscard]] TVTQueryEnd HandleMessage(std::string_view b64_message);
  void PrintStatus(const vt_common_typedef::ReceivedInteraction& message);

  const PrintFn print_;
  mutable toolchains::Mutex conn_mu_;
  ConnPtr conn_ GUARDED_BY(conn_mu_);
  toolchains::ThreadGroup threads_;  // last: stopped and joined first
};

}  // namespace vt_interface_net_client
