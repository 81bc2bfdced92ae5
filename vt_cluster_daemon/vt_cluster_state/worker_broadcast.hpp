// Records of TVTClusterState::SendToWorkers (worker_broadcast.cpp): which
// registered peers a round goes to, and how far it got on each.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "toolchains/base/result.hpp"

namespace vt_cluster_state {

enum class TVTWorkerSet {
  kAll,          // every registered peer
  kNotLoopback,  // every registered peer but the one at 127.0.0.1 (the local relay)
};

// The outcome of one round on one peer.
struct TVTWorkerSendResult {
  std::string Addr;                          // the peer's address and port
  size_t Sent = 0;                           // frames of the round that went out
  std::optional<toolchains::Error> Failure;  // why the others did not (kind kTimeout: the deadline)
};

}  // namespace vt_cluster_state
