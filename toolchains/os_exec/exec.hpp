// Running outside programs: Exec runs a program with arguments, ExecRaw runs
// a shell command line under bash where the host has it (see shell.hpp).
// Both block until the program has ended; there is no time-out and standard
// input is empty. ExecWithTimeLimit is Exec (waited) with a time limit. Every outcome is in the
// returned TCmdResult:
//   - lookup failure: nothing runs; Err_s "Execution failed: <cmd> - <reason>",
//     ExitCode 0, no output;
//   - no_wait true: Err_s "Execution failed: <cmd> - <reason>" on any failure
//     (start, non-zero exit, signal); ExitCode stays 0; Out and Out_s stay
//     empty even on success;
//   - no_wait false: on failure ExitCode is the exit status (-1 for a signal,
//     0 for other failures) and Err_s "Execution failed: <cmd> - <reason>",
//     where the reason is "exit status N" or "signal: killed" style; on
//     success Out and Out_s are filled. Exit statuses 126, 127, 128 and 255
//     instead give "<cmd> - (exit status N) is not executable",
//     "... is not found/no permission" and "... invalid exit code".
// Out_b and Err_b hold all captured output whenever the program ran.
// No shared state besides the one-time shell discovery: any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "toolchains/os_exec/cmd_result.hpp"

namespace toolchains::os_exec {

[[nodiscard]] TCmdResult Exec(bool no_wait, const std::string& cmd,
                              const std::vector<std::string>& params);

// Exec(false, cmd, params) that gives up after `limit`: a run still going
// then is killed with its whole process group and reaped, and fails with
// TimedOut set, ExitCode -1 and Err_s "Execution failed: <cmd> - time
// limit of <limit> exceeded" (the limit as 1m0s, 250ms, ...). The output
// captured until then is in Out_b and Err_b.
[[nodiscard]] TCmdResult ExecWithTimeLimit(const std::string& cmd,
                                           const std::vector<std::string>& params,
                                           std::chrono::milliseconds limit);

// Exec of Shell().PathBash, or "sh" when none was found, with "-c" and `cmd`.
[[nodiscard]] TCmdResult ExecRaw(bool no_wait, const std::string& cmd);

// Output bytes as lines: a line feed ends a line, a carriage return before
// it is dropped, a last unterminated line counts; a line longer than 65536
// bytes ends the list there.
[[nodiscard]] std::vector<std::string> BytesToStringSlice(std::string_view data);

// The reason a finished child counts as failed, or "" when it succeeded:
// "exit status N", "signal: killed", "signal: segmentation fault (core
// dumped)", ... (`wait_status` as from waitpid).
[[nodiscard]] std::string WaitStatusText(int wait_status);

}  // namespace toolchains::os_exec
