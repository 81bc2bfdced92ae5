// A program's processor cap: at most `max_cpus` processors run its threads.
// Put into effect as processor affinity: the calling thread keeps the first
// `max_cpus` processors of its current set, and every thread it starts
// afterwards inherits that set. Call it on main's thread before any other
// thread starts. A set already within the cap is left alone.
#pragma once

#include <cstddef>

#include "toolchains/base/result.hpp"

namespace toolchains::process_start {

[[nodiscard]] toolchains::Status CapProcessors(size_t max_cpus);

}  // namespace toolchains::process_start
