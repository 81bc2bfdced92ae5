/*
 * Changes the process's group and user ids through libc, turning a failed call into an error that
 * names it.
 */
#include "toolchains/process_start/root_switch.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace toolchains::process_start {
namespace {

std::unexpected<Error> SystemError(const char* call, int err) {
  return Fail(std::string(call) + ": " + std::strerror(err));
}

}  // namespace

Status SwitchToUserAndGroup(const TFileOwner& ids) {
  // The group goes first: once setuid has given up root, setgid to another group would be refused.
  // If setuid then fails, the new group id stays in effect.
  if (::setgid(ids.Gid) != 0) return SystemError("setgid", errno);
  if (::setuid(ids.Uid) != 0) return SystemError("setuid", errno);
  return {};
}

TFileOwner RealIds() { return TFileOwner{.Uid = ::getuid(), .Gid = ::getgid()}; }

Result<TFileOwner> SwitchToRoot() {
  auto root = file_tools::LookupOwner("root", "root");
  if (!root) return std::unexpected(root.error());
  if (auto switched = SwitchToUserAndGroup(*root); !switched) {
    return std::unexpected(switched.error());
  }
  return RealIds();
}

}  // namespace toolchains::process_start
