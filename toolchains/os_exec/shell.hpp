// Which shell the host has. Discovery runs once, before main (a static
// initializer beside Exec) or at the first use of Shell()/State(), whichever
// comes first; mains may also call DiscoverShell() at start to make the
// moment explicit. Afterwards Shell and State are only read: any thread.
//
// Discovery: `which sh` gives PathSH; `readlink -f \`which sh\`` (run under
// sh) gives PathSHDeref. If that names bash, bash is used; if it names dash,
// `which bash` gives PathBash; any other shell leaves PathBash empty and
// shell lines run under "sh". Failures leave IsOk false with their errors in
// State().Errors; nothing is logged.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "toolchains/base/result.hpp"
#include "toolchains/os_exec/cmd_result.hpp"

namespace toolchains::os_exec {

struct TShell {
  std::string PathSH;       // where `sh` was found
  std::string PathSHDeref;  // PathSH with all symbolic links resolved
  std::string PathBash;     // the bash shell lines run with; empty: none
  bool IsBash = false;      // sh is bash
  bool IsDash = false;      // sh is dash
};

struct TState {
  bool IsOk = false;          // the discovery succeeded
  std::vector<Error> Errors;  // its errors, in order
};

// The process-wide results; the first call runs the discovery.
[[nodiscard]] const TShell& Shell();
[[nodiscard]] const TState& State();
void DiscoverShell();

// The program ExecRaw runs: PathBash, or "sh" when it is empty.
[[nodiscard]] std::string ShellProgramFor(const TShell& shell);

// The discovery itself, running commands through `exec` (Exec's shape), so
// tests can stand in for hosts with other shells. Does nothing when
// shell.PathBash is already set.
using ExecFn = std::function<TCmdResult(bool no_wait, const std::string& cmd,
                                        const std::vector<std::string>& params)>;
void RunShellDiscovery(const ExecFn& exec, TShell& shell, TState& state);

}  // namespace toolchains::os_exec
