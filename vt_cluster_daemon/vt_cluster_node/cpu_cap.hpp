// The node's processor cap: at most `max_cpus` processors run its threads.
// Put into effect as processor affinity: the calling thread keeps the first
// `max_cpus` processors of its current set, and every thread it starts
// afterwards inherits that set. Call it on main's thread before any other
// thread starts. A set already within the cap is left alone.
#pragma once

#include <cstddef>

#include "toolchains/base/result.hpp"

namespace vt_cluster_node {

inline constexpr size_t kMaxNodeProcessors = 6;

[[nodiscard]] toolchains::Status CapProcessors(size_t max_cpus);

}  // namespace vt_cluster_node
