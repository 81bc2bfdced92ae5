// RunQuery: one run of the operator tool once its log is open. In order:
// parse the arguments (an empty list ends the run), check that the node's
// service is active (`systemctl is-active vc-cluster` through the runner;
// a non-zero exit code ends the run, printing the bypass line only for a
// request to set debug level "1"), read the master key, then connect, send
// and wait for the first end signal, log its line and "Query completed.".
//
// Standard output goes through io.print only: the bypass line and an
// accepted scan report. A termination signal number put on io.chan_term
// ends the wait; a value that arrives before the wait is taken then.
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
