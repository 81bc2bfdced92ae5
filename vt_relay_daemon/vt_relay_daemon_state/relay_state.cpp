// Start-up of the relay state: configuration, master key, termination
// listener.
#include "vt_relay_daemon/vt_relay_daemon_state/relay_state.hpp"

#include <fmt/format.h>

#include "toolchains/base/thread_group.hpp"
#include "toolchains/file_tools/file_read.hpp"

namespace vt_relay_daemon_state {

TVTRelayState::TVTRelayState(vt_constants::TevraPaths paths, TVTRelayOpts opts)
    : Paths(std::move(paths)), Opts(std::move(opts)) {}

// Joins the listener before the channels and the log it uses are destroyed.
TVTRelayState::~TVTRelayState() { Stop(); }

toolchains::Status TVTRelayState::Init(toolchains::LogFn log,
                                       std::shared_ptr<TVTRelayTermChan> chan_term,
                                       std::shared_ptr<TVTRelayMainBlockChan> chan_main_block) {
  Log = std::move(log);
  ChanTerm = std::move(chan_term);
  ChanMainBlock = std::move(chan_main_block);
  // Started after the three assignments above because its thread reads them, and before the key is
  // read, so a signal during that wait is still noted in ChanMainBlock.
  chan_listener_ = std::jthread([this](std::stop_token stop) { InitChanListener(stop); });

  if (!Config.FromFile(Paths.TevraConf())) {
    return toolchains::Fail("vt_relay_daemon_state:Init:error - Failed to read tevra.conf");
  }
  // Success without a key: the caller has to ask IsWorker before it goes on.
  if (!IsWorker()) return {};
  return ReadMasterKey();
}

bool TVTRelayState::IsWorker() const { return Config.ClusterSection().NodeType == "worker"; }

// Pauses only between attempts: the default 30 attempts with 2 s pauses make 29 pauses, 58 s in
// all, before it fails.
toolchains::Status TVTRelayState::ReadMasterKey() {
  const int attempts = Opts.KeyAttempts;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto key = toolchains::file_tools::FileReadBytes(Paths.CommsKey());
    // An empty key file counts as not there yet and is tried again.
    if (key && !key->empty()) {
      AESMasterKey = std::move(*key);
      if (attempt > 1) {
        Log(0, fmt::format("vt_relay_daemon_state:Init:info - Read master communication key "
                           "after {} attempts",
                           attempt));
      }
      return {};
    }
    if (attempt == attempts) break;
    Log(0, fmt::format("vt_relay_daemon_state:Init:info - Waiting for master communication key "
                       "(attempt {}/{})",
                       attempt, attempts));
    // Stop cuts the pause short and leads to the same failure as running out of attempts.
    if (!toolchains::SleepFor(stop_.get_token(), Opts.KeyAttemptPause)) break;
  }
  return toolchains::Fail(fmt::format(
      "vt_relay_daemon_state:Init:error - Failed to read master communication key from disk "
      "after {} attempts.",
      attempts));
}

void TVTRelayState::InitChanListener(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // The short wait lets the loop look at its stop token about every 100 ms, which bounds how
    // long Stop waits in join.
    if (!ChanTerm->pop_for(std::chrono::milliseconds(100))) continue;
    Log(0, "TVTRelayState:InitChanListener: - Termination signal received. Shutting down.");
    ChanMainBlock->Set(true);
    return;
  }
}

// May be called repeatedly, or before Init: joinable() is false when there is no listener to join.
void TVTRelayState::Stop() {
  {
    // Requesting the stop under the mutex keeps a waiter from checking the token just before it
    // and then sleeping through the notifications below.
    toolchains::MutexLock lock(&RelayStateMutex);
    stop_.request_stop();
  }
  queue_filled_.notify_all();
  queue_taken_.notify_all();
  conn_cleared_.notify_all();
  if (chan_listener_.joinable()) {
    chan_listener_.request_stop();
    chan_listener_.join();
  }
}

}  // namespace vt_relay_daemon_state
