/*
 * Turns one run of an outside program into a TCmdResult. The public run calls lead to Run, which
 * resolves the name with LookPath, passes the path to RunCaptured and then classifies the outcome
 * in a fixed order: start failure, time-out, wait status, read error. An empty reason text stands
 * for success throughout. The no_wait flag does not make a call return sooner; it only changes
 * which result fields are filled.
 */
#include "toolchains/os_exec/exec.hpp"

#include <fmt/format.h>
#include <sys/wait.h>

#include <iterator>
#include <optional>

#include "toolchains/base/go_format.hpp"
#include "toolchains/file_tools/line_split.hpp"
#include "toolchains/os_exec/child_process.hpp"
#include "toolchains/os_exec/look_path.hpp"
#include "toolchains/os_exec/shell.hpp"

namespace toolchains::os_exec {
namespace {

// Shell discovery runs once before main in every program that links this
// file (it holds Exec, so it is always linked when anything runs commands).
[[maybe_unused]] const bool kShellDiscoveredAtStart = (DiscoverShell(), true);

// The index is the Linux signal number, so the order of the table matters; slot 0 is a null
// pointer that the range check keeps out of reach. For example 9 gives "killed", while 40 lies
// past the last entry, 31, and gives "signal 40".
std::string SignalName(int sig) {
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return fmt::format("signal {}", sig);
}

std::string Failed(const std::string& cmd, std::string_view reason) {
  return fmt::format("Execution failed: {} - {}", cmd, reason);
}

// The replacement text for the exit statuses that have their own message.
std::optional<std::string> ExitCodeMessage(int exit_code, const std::string& cmd,
                                           std::string_view reason) {
  switch (exit_code) {
    case 126:
      return fmt::format("{} - ({}) is not executable", cmd, reason);
    case 127:
      return fmt::format("{} - ({}) is not found/no permission", cmd, reason);
    case 128:
    case 255:
      return fmt::format("{} - ({}) invalid exit code", cmd, reason);
    default:
      // No special text: Run then keeps the "Execution failed" message it has already stored.
      return std::nullopt;
  }
}

}  // namespace

std::string WaitStatusText(int wait_status) {
  if (WIFEXITED(wait_status)) {
    const int code = WEXITSTATUS(wait_status);
    return code == 0 ? "" : fmt::format("exit status {}", code);
  }
  if (WIFSIGNALED(wait_status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(wait_status));
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  // Reached only for a stopped or continued child, which the waits behind RunCaptured do not ask
  // to be told about.
  return "";
}

namespace {

TCmdResult Run(bool no_wait, const std::string& cmd, const std::vector<std::string>& params,
               std::optional<std::chrono::milliseconds> limit) {
  TCmdResult result;
  result.Cmd = cmd;
  result.Params = params;
  const Result<std::string> path = LookPath(cmd);
  if (!path) {
    result.Err_s = Failed(cmd, path.error().message());
    return result;
  }
  // The program is started from the resolved path but sees the name as the caller gave it in
  // argv[0].
  ChildOutcome run = RunCaptured(*path, cmd, params, limit);
  // Taken before the outcome is examined, so a timed-out or failed run still hands over what it
  // printed.
  result.Out_b = std::move(run.out);
  result.Err_b = std::move(run.err);
  if (run.start_error) {
    result.Err_s = Failed(cmd, *run.start_error);
    return result;
  }
  // Must come before the wait status is read: the child was ended by SIGKILL, which would
  // otherwise be reported as "signal: killed". A time-out needs a deadline, so `limit` holds a
  // value here.
  if (run.timed_out) {
    result.TimedOut = true;
    result.ExitCode = -1;
    result.Err_s = Failed(cmd, fmt::format("time limit of {} exceeded", FormatDuration(*limit)));
    return result;
  }
  // A failed exit outranks a failed read of the output.
  std::string reason = WaitStatusText(run.wait_status);
  // A failed wait leaves a status of 0, which looks like success; io_error is what turns such a
  // run into a failure, with ExitCode still 0.
  if (reason.empty() && run.io_error) reason = *run.io_error;
  if (reason.empty()) {
    if (!no_wait) {
      // Out keeps the bytes unchanged, while Out_s loses line endings: "a\r\nb" becomes "a" and
      // "b".
      result.Out = result.Out_b;
      result.Out_s = BytesToStringSlice(result.Out_b);
    }
    return result;
  }
  result.Err_s = Failed(cmd, reason);
  if (no_wait) return result;
  if (WIFEXITED(run.wait_status)) result.ExitCode = WEXITSTATUS(run.wait_status);
  if (WIFSIGNALED(run.wait_status)) result.ExitCode = -1;
  if (auto message = ExitCodeMessage(result.ExitCode, cmd, reason)) result.Err_s = *message;
  return result;
}

}  // namespace

TCmdResult Exec(bool no_wait, const std::string& cmd, const std::vector<std::string>& params) {
  return Run(no_wait, cmd, params, std::nullopt);
}

TCmdResult ExecWithTimeLimit(const std::string& cmd, const std::vector<std::string>& params,
                             std::chrono::milliseconds limit) {
  return Run(false, cmd, params, limit);
}

TCmdResult ExecRaw(bool no_wait, const std::string& cmd) {
  // The shell becomes the result's Cmd, so error texts name the shell and not the command inside
  // the line.
  return Exec(no_wait, ShellProgramFor(Shell()), {"-c", cmd});
}

std::vector<std::string> BytesToStringSlice(std::string_view data) {
  return file_tools::SplitLines(data).lines;
}

}  // namespace toolchains::os_exec
