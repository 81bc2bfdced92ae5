// Termination signals of the node. main blocks SIGINT and SIGTERM and
// subscribes ChanTerm to them (toolchains/process_start); the state's
// InitChanListener thread (started by Init) waits on ChanTerm, logs the
// signal's name and ends the node through ChanMainBlock. A signal that
// arrives before the listener runs waits in ChanTerm.
#pragma once

#include "toolchains/base/bounded_queue.hpp"
#include "toolchains/process_start/termination_signals.hpp"

namespace vt_cluster_state {

using TVTTermChan = toolchains::process_start::TTermChan;  // signal numbers
using TVTMainBlockChan = toolchains::Latch<bool>;          // the first value ends the node

inline constexpr size_t kChanTermCapacity = toolchains::process_start::kTermChanCapacity;

}  // namespace vt_cluster_state
