// TCmdResult: everything about one run of an outside program. Callers look
// at ExitCode, Err_s and the output fields; no separate error is reported.
// Bytes are held in std::string.
#pragma once

#include <string>
#include <vector>

namespace toolchains::os_exec {

struct TCmdResult {
  std::string Cmd;                  // the program name or path passed in
  std::vector<std::string> Params;  // the arguments passed in
  std::string Out_b;                // all standard output, whenever the program ran
  std::vector<std::string> Out_s;   // standard output as lines; successful waited runs only
  std::string Out;                  // standard output as text; successful waited runs only
  std::string Err_b;                // all standard error
  std::string Err_s;                // this runner's error text; empty when all went well
  int ExitCode = 0;                 // exit status, -1 when killed by a signal (waited runs)
  bool TimedOut = false;            // killed because its time limit passed (ExecWithTimeLimit)
};

}  // namespace toolchains::os_exec
