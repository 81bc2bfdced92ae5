// Sizes of the two fragmented file transfers between master and workers.
#pragma once

#include <cstddef>

namespace vt_constants {

// Content bytes per fragment of an integrity-listed file.
inline constexpr size_t VT_FILE_FRAGMENT_SIZE = 200;
// Content bytes per fragment of a shared agent configuration file.
inline constexpr size_t VT_SHARED_CONFIG_FRAGMENT_SIZE = 4096;
// Largest file either transfer carries; a total beyond it is refused.
inline constexpr size_t VT_MAX_FRAGMENTED_FILE_BYTES = size_t{64} << 20;

}  // namespace vt_constants
