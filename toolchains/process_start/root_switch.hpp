// Making a program run as root: look up user and group "root", set the
// group id first, then the user id, then read back the real ids (which
// become the owner of the program's log file). Changes the whole process's
// identity (every thread); main's thread only, before other threads start.
#pragma once

#include "toolchains/base/result.hpp"
#include "toolchains/file_tools/file_owner.hpp"

namespace toolchains::process_start {

using toolchains::file_tools::TFileOwner;

// Error texts "setgid: <reason>" / "setuid: <reason>".
[[nodiscard]] Status SwitchToUserAndGroup(const TFileOwner& ids);

// The whole switch; on success the process's real user and group ids. The
// error is the lookup's ("user: unknown user root") or the switch's.
[[nodiscard]] Result<TFileOwner> SwitchToRoot();

// The real user and group ids of the process.
[[nodiscard]] TFileOwner RealIds();

}  // namespace toolchains::process_start
