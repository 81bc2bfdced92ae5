/*
 * Waits for a termination signal in slices of 100 ms, so that a stop request is noticed between
 * them; the first signal is logged, sets ChanMainBlock and ends the loop.
 */
#include "vt_cluster_daemon/vt_cluster_state/signal_listener.hpp"

#include <fmt/format.h>

#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {

void TVTClusterState::InitChanListener(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const auto signo = ChanTerm->pop_for(std::chrono::milliseconds(100));
    if (!signo) continue;
    Log(0, fmt::format("TVTClusterState:InitChanListener: - Termination signal received: {}. "
                       "Shutting down.",
                       toolchains::process_start::SignalName(*signo)));
    ChanMainBlock->Set(true);
    return;
  }
}

}  // namespace vt_cluster_state
