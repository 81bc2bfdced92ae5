// vc-interface: the operator tool. Each argument --name="value" becomes one
// request to the local node's operator port; see
// vt_interface/vt_interface_net_client/query_run.hpp for the run itself.
//
// Start-up: termination signals blocked in every thread and the processor
// cap of 2 put into effect (both first, so that every thread inherits
// them); SIGINT and SIGTERM routed to the termination queue (capacity 1);
// the switch to root; the log. A failure there is printed and ends the
// program. The exit status is always 0, and the program ends with _Exit
// once its last line is written, without waiting for its threads.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "toolchains/log_tools/logger.hpp"
#include "toolchains/os_exec/exec.hpp"
#include "toolchains/process_start/cpu_cap.hpp"
#include "toolchains/process_start/root_switch.hpp"
#include "toolchains/process_start/termination_signals.hpp"
#include "vt_interface/vt_interface_net_client/query_run.hpp"

namespace {

namespace ps = toolchains::process_start;

constexpr size_t kMaxToolProcessors = 2;

[[noreturn]] void Exit() {
  std::fflush(stdout);
  std::_Exit(0);
}

void Print(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

int main(int argc, char** argv) {
  ps::BlockTerminationSignals();
  ::signal(SIGPIPE, SIG_IGN);  // a node that goes away is an error result, not the end
  (void)ps::CapProcessors(kMaxToolProcessors);
  auto chan_term = std::make_shared<toolchains::BoundedQueue<int>>(ps::kTermChanCapacity);
  auto* subscription = new ps::TSignalSubscription(chan_term);
  (void)subscription;  // lives until the process ends

  const auto ids = ps::SwitchToRoot();
  if (!ids) {
    Print("vc-interface:error - Failed to initialize UID and GID");
    Print("vc-interface:_init_users_groups:error - " + ids.error().message());
    Exit();
  }
  const vt_constants::TevraPaths paths;
  auto logger = toolchains::log_tools::LogOpen(paths.InterfaceLog(), ids->Uid, ids->Gid);
  if (!logger) {
    Print("vc-interface:error - Failed to open interface log");
    Exit();
  }
  const toolchains::LogFn log = (*logger)->LogCallback();
  log(0, "vc-interface:info - Starting vc-interface");

  const vt_interface_net_client::TVTInterfaceRunIO io{
      .log = log,
      .print = Print,
      .run_command = toolchains::os_exec::Exec,
      .chan_term = chan_term,
  };
  auto run = vt_interface_net_client::RunQuery(std::vector<std::string>(argv, argv + argc), io,
                                               {.Paths = paths});
  // The client is never destroyed: its threads end with the process.
  (void)run;
  Exit();
}
