/*
 * Takes one command line through to the signal that ends its run. RunQuery sends the bare status
 * forms to RunStatus before the general parser sees them; both ways check the service, build a
 * client and start its threads. The calling thread then only polls in WaitForEnd, where a queued
 * termination signal goes through the client's own latch, so one place decides which end came
 * first. A run that stops before Start returns a TVTQueryRun with neither end nor client.
 */
#include "vt_interface/vt_interface_net_client/query_run.hpp"

#include <algorithm>
#include <chrono>

#include "toolchains/cli_tools/cli_parse.hpp"
#include "vt_common/operator_params.hpp"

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
  // The latch is read before the queue, and a signal is raised rather than returned, so an end
  // already set by a client thread wins over it.
  while (true) {
    if (auto end = client.Ends.WaitFor(kSignalPollPeriod)) return *end;
    if (chan_term != nullptr && chan_term->try_pop()) client.Raise(TVTQueryEnd::kTermination);
  }
}

// Why no status was printed.
const char* NoStatusLine(TVTQueryEnd end, bool connected) {
  // Tested first because failed dials also end in kTimeout, which would otherwise read as a
  // missing reply.
  if (!connected) return kStatusNoConnectionLine;
  switch (end) {
    case TVTQueryEnd::kTimeout:
      return kStatusNoReplyLine;
    case TVTQueryEnd::kTermination:
      return kStatusInterruptedLine;
    case TVTQueryEnd::kScanExit:
    case TVTQueryEnd::kClose:
      break;
  }
  return kStatusClosedLine;
}

TVTQueryRun RunStatus(bool as_json, const TVTInterfaceRunIO& io, const TVTInterfaceOpts& opts) {
  const toolchains::LogFn& log = io.log;
  log(0,
      as_json ? "vc-interface:info - Status request (JSON)" : "vc-interface:info - Status request");
  if (!ServiceIsActive(io.run_command)) {
    log(0, std::string("vc-interface:error - ") + kStatusServiceDownLine);
    io.print(kStatusServiceDownLine);
    return {};
  }
  auto client = TVTInterfaceNetClient::Init(log, io.print, opts);
  if (!client) {
    log(0, client.error().message());
    io.print(client.error().message());
    return {};
  }
  TVTQueryRun run{.end = std::nullopt, .client = std::move(*client)};
  // A plain bool, so it must be in place before Start creates the thread that leads to its reader.
  run.client->StatusAsJson = as_json;
  run.client->Start(
      {TCliArg{.Flag = opts.StatusFlag, .Value = std::string(vt_common::kClusterStatusAsk)}});
  run.end = WaitForEnd(*run.client, io.chan_term.get());
  log(0, QueryEndLine(*run.end));
  // The end alone cannot tell: kClose stands both for a handled reply and for a closed connection.
  if (!run.client->StatusShown) io.print(NoStatusLine(*run.end, run.client->Conn() != nullptr));
  log(0, "vc-interface:info - Query completed.");
  return run;
}

}  // namespace

std::optional<bool> StatusRequestForm(const std::vector<std::string>& argv) {
  if (argv.size() == 2 && argv[1] == "--status") return false;
  if (argv.size() != 3) return std::nullopt;
  const bool both = (argv[1] == "--status" && argv[2] == "--json") ||
                    (argv[1] == "--json" && argv[2] == "--status");
  return both ? std::optional<bool>(true) : std::nullopt;
}

TVTQueryRun RunQuery(const std::vector<std::string>& argv, const TVTInterfaceRunIO& io,
                     const TVTInterfaceOpts& opts) {
  // Tests whether the optional holds a value, not the value: plain "--status" yields false and
  // still goes to RunStatus.
  if (auto as_json = StatusRequestForm(argv)) return RunStatus(*as_json, io, opts);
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
    // Other requests end here without a printed or logged reason.
    return {};
  }
  log(0, "vc-interface:info - vc-cluster service is running");

  auto client = TVTInterfaceNetClient::Init(log, io.print, opts);
  if (!client) {
    log(0, client.error().message());
    return {};
  }
  TVTQueryRun run{.end = std::nullopt, .client = std::move(*client)};
  // Hands the arguments over; args must not be read after this.
  run.client->Start(std::move(args));
  run.end = WaitForEnd(*run.client, io.chan_term.get());
  log(0, QueryEndLine(*run.end));
  log(0, "vc-interface:info - Query completed.");
  return run;
}

}  // namespace vt_interface_net_client
