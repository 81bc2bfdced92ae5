// RunQuery: one run of the operator tool once its log is open. In order:
// parse the arguments (an empty list ends the run), check that the node's
// service is active (`systemctl is-active vc-cluster` through the runner;
// a non-zero exit code ends the run, printing the bypass line only for a
// request to set debug level "1"), read the master key, then connect, send
// and wait for the first end signal, log its line and "Query completed.".
//
// Standard output goes through io.print only: the bypass line and an
// accepted scan report.
//
// The status forms, exactly "--status" or "--status --json" (the two in
// either order), take another way: one "cluster_status" request, then the
// reply printed as lines or as JSON; when no reply is printed, one line
// says why (no connection, no reply in time: a node older than this tool
// does not know the request, or the connection closed). The service check
// prints kStatusServiceDownLine, a key file failure its error. A termination signal number put on
// io.chan_term ends the wait; a value that arrives before the wait is taken then.
//
// Returns the end and the client with its threads; the program ends without
// destroying it, tests let it go (which stops and joins its threads).
// Runs on the calling thread; blocks until the run ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "toolchains/base/bounded_queue.hpp"
#include "toolchains/base/log_fn.hpp"
#include "toolchains/os_exec/cmd_result.hpp"
#include "vt_interface/vt_interface_net_client/interface_net_client.hpp"

namespace vt_interface_net_client {

inline constexpr const char* kServiceBypassLine = "vc-cluster service is not running, bypassing";
inline constexpr const char* kStatusServiceDownLine =
    "vc-interface: vc-cluster service is not running, no status to show";
inline constexpr const char* kStatusNoConnectionLine =
    "vc-interface: could not connect to the local node's operator port";
inline constexpr const char* kStatusNoReplyLine =
    "vc-interface: no status reply from the node: this master does not know --status (a node "
    "older than this tool logs \"Unknown handler flag detected:cluster_status\")";
inline constexpr const char* kStatusClosedLine =
    "vc-interface: the node closed the connection without a status reply";
inline constexpr const char* kStatusInterruptedLine =
    "vc-interface: interrupted before the status reply arrived";

// The status form of `argv`: nullopt when it is none, else whether JSON
// was asked for.
[[nodiscard]] std::optional<bool> StatusRequestForm(const std::vector<std::string>& argv);

using TVTCommandRunner = std::function<toolchains::os_exec::TCmdResult(
    bool no_wait, const std::string& cmd, const std::vector<std::string>& params)>;

struct TVTInterfaceRunIO {
  toolchains::LogFn log;
  PrintFn print;
  TVTCommandRunner run_command;
  std::shared_ptr<toolchains::BoundedQueue<int>> chan_term;  // may be null
};

struct TVTQueryRun {
  std::optional<TVTQueryEnd> end;  // nullopt: the run ended before connecting
  std::unique_ptr<TVTInterfaceNetClient> client;
};

// `argv` is the whole command line, program name first.
[[nodiscard]] TVTQueryRun RunQuery(const std::vector<std::string>& argv,
                                   const TVTInterfaceRunIO& io, const TVTInterfaceOpts& opts = {});

}  // namespace vt_interface_net_client
