// Running one program to its end with its standard output and standard
// error captured, each into its own buffer. Both pipes are drained together
// (poll), so a child that fills one while we wait on the other cannot stall.
// Standard input is /dev/null; environment and working directory are the
// caller's; the child starts with an empty signal mask and the default
// action for SIGPIPE. Pipes are close-on-exec, so concurrent runs from
// several threads do not leak descriptors into each other's children.
//
// With a time limit the child starts in a process group of its own; when
// the limit passes before the child has ended, the whole group is killed
// (SIGKILL), so helpers it started that still hold the pipes die too, and
// the child is reaped before the call returns.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace toolchains::os_exec {

struct ChildOutcome {
  std::string out;                         // all standard output
  std::string err;                         // all standard error
  std::optional<std::string> start_error;  // set when the program did not start
  std::optional<std::string> io_error;     // set when reading the output failed
  int wait_status = 0;                     // waitpid(2) status when it started
  bool timed_out = false;                  // killed because the time limit passed
};

// Runs `path` with argv[0] = `arg0` followed by `params` and waits for it,
// at most `time_limit` when one is given.
[[nodiscard]] ChildOutcome RunCaptured(
    const std::string& path, const std::string& arg0, const std::vector<std::string>& params,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

}  // namespace toolchains::os_exec
