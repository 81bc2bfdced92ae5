/*
 * Runs the shell discovery once per process and hands out its result. Shell(), State() and
 * DiscoverShell() all go through one function-local static, filled by RunShellDiscovery with the
 * real Exec. RunShellDiscovery keeps no state of its own, so it works equally on a caller's
 * structs and a substitute exec.
 */
#include "toolchains/os_exec/shell.hpp"

#include <fmt/format.h>

#include "toolchains/os_exec/exec.hpp"

namespace toolchains::os_exec {
namespace {

struct Discovered {
  TShell shell;
  TState state;
};

const Discovered& Discovery() {
  // Concurrent first callers wait here until one of them has finished. Exec must not call Shell()
  // or State() meanwhile, since re-entering this initialization is undefined.
  static const Discovered discovered = [] {
    Discovered d;
    RunShellDiscovery(&Exec, d.shell, d.state);
    return d;
  }();
  return discovered;
}

// " /usr/bin/bash\r\n" has its first kept character at 1 and its last at 13, so 13 characters
// remain. Text of whitespace only gives "".
std::string Trim(const std::string& text) {
  constexpr const char* kSpace = " \t\n\r";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

const TShell& Shell() { return Discovery().shell; }
const TState& State() { return Discovery().state; }
void DiscoverShell() { (void)Discovery(); }

std::string ShellProgramFor(const TShell& shell) {
  return shell.PathBash.empty() ? "sh" : shell.PathBash;
}

void RunShellDiscovery(const ExecFn& exec, TShell& shell, TState& state) {
  if (!shell.PathBash.empty()) return;
  const TCmdResult which_sh = exec(false, "which", {"sh"});
  if (which_sh.ExitCode != 0) {
    state.IsOk = false;
    state.Errors.emplace_back(fmt::format("`which sh` returned {}", which_sh.ExitCode));
    return;
  }
  shell.PathSH = Trim(which_sh.Out);
  // The backquotes need a shell to expand them, hence sh -c.
  const TCmdResult deref = exec(false, "sh", {"-c", "readlink -f `which sh`"});
  if (deref.ExitCode != 0) {
    state.IsOk = false;
    state.Errors.emplace_back(fmt::format("readlink -f `which sh` returned {}", deref.ExitCode));
    return;
  }
  shell.PathSHDeref = Trim(deref.Out);
  if (shell.PathSHDeref.find("bash") != std::string::npos) {
    state.IsOk = true;
    shell.IsBash = true;
    shell.IsDash = false;
    shell.PathBash = shell.PathSHDeref;
    return;
  }
  // Another shell is not an error: IsOk and Errors stay as the caller passed them.
  if (shell.PathSHDeref.find("dash") == std::string::npos) return;
  shell.IsBash = false;
  shell.IsDash = true;
  const TCmdResult which_bash = exec(false, "which", {"bash"});
  // IsDash is already set here and stays true although PathBash remains empty.
  if (which_bash.ExitCode != 0) {
    state.IsOk = false;
    state.Errors.emplace_back(fmt::format("`which bash` returned {}", which_bash.ExitCode));
    return;
  }
  state.IsOk = true;
  shell.PathBash = Trim(which_bash.Out);
}

}  // namespace toolchains::os_exec
