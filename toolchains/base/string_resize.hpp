// ResizeForOverwrite(s, n): sets s.size() to n without zero-filling the new
// characters, for buffers that are written in full right after.
//
// The lambda ignores the size argument on purpose: libstdc++ 12 passes the
// new capacity there instead of the requested size.
#pragma once

#include <cstddef>
#include <string>

namespace toolchains {

inline void ResizeForOverwrite(std::string& s, size_t n) {
  s.resize_and_overwrite(n, [n](char*, size_t) { return n; });
}

}  // namespace toolchains
