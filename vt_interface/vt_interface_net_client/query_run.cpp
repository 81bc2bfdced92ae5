#include "vt_interface/vt_interface_net_client/query_run.hpp"

#include <algorithm>
#include <chrono>

#include "toolchains/cli_tools/cli_parse.hpp"

namespace vt_interface_net_client {
namespace {

using namespace std::chrono_literals;
namespace cli = toolchains::cli_tools;

constexpr auto kSignalPollPeriod = 50ms;

bool ServiceIsActive(const TVTCommandRunner& run_command) {
  return run_command(false, "systemctl", {"is-active", "vc-cluster"}).ExitCode == 0;
}

bool AsksDebugLevelOne(const std::vector<TCliArg>& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const TCliArg& a) { return a.Flag == "debug" && a.Value == "1"; });
}

// The first end raised by the client's threads or by a termination signal.
TVTQueryEnd WaitForEnd(TVTInterfaceNetClient& client, toolchains::BoundedQueue<int>* chan_term) {
  while (true) {
    if (auto end = client.Ends.WaitFor(kSignalPollPeriod)) return *end;
    if (chan_term != nullptr && chan_term->try_pop()) client.Raise(TVTQueryEnd::kTermination);
  }
}

}  // namespace

TVTQueryRun RunQuery(const std::vector<std::string>& argv, const TVTInterfaceRunIO& io,
                     const TVTInterfaceOpts& opts) {
  const toolchains::LogFn& log = io.log;
  std::vector<TCliArg> args = cli::CLIParse(argv, log);
  if (args.empty()) {
    log(0, "vc-interface:error - Failed to parse arguments");
    return {};
  }
  log(0, "vc-interface:info - " + cli::TypedLiteral(args));

  if (!ServiceIsActive(io.run_command)) {
    if (AsksDebugLevelOne(args)) {
      log(0, std::string("vc-interface:error - ") + kServiceBypassLine);
      io.print(kServiceBypassLine);
    }
    return {};
  }
  log(0, "vc-interface:info - vc-cluster service is running");

  auto client = TVTInterfaceNetClient::Init(log, io.print, opts);
  if (!client) {
    log(0, client.error().message());
    return {};
  }
  TVTQueryRun run{.end = std::nullopt, .client = std::move(*client)};
  run.client->Start(std::move(args));
  run.end = WaitForEnd(*run.client, io.chan_term.get());
  log(0, QueryEndLine(*run.end));
  log(0, "vc-interface:info - Query completed.");
  return run;
}

}  // namespace vt_interface_net_client
