/*
 * Default batch write for transports: one Write per frame under a shared deadline, stopping at the
 * first failure.
 */
#include "toolchains/net_tools/conn.hpp"

namespace toolchains::net {

Status Conn::WriteFrames(std::span<const std::string_view> frames, const Deadline& deadline,
                         size_t* written) {
  *written = 0;
  for (std::string_view frame : frames) {
    if (auto st = Write(frame, deadline); !st) return st;
    ++*written;
  }
  return {};
}

}  // namespace toolchains::net
