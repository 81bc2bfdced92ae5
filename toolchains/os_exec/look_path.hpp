// Finding a program the way a shell does: a name without "/" is searched in
// the directories of $PATH (an empty entry means the current directory), a
// name with "/" is tested directly. A candidate must be a non-directory the
// caller may execute. Error texts:
//   exec: "name": executable file not found in $PATH
//   exec: "name": cannot run executable found relative to current directory
//   exec: "/x/y": stat /x/y: No such file or directory   (or another reason)
// Reads the environment only; any thread.
#pragma once

#include <string>

#include "toolchains/base/result.hpp"

namespace toolchains::os_exec {

[[nodiscard]] Result<std::string> LookPath(const std::string& file);

}  // namespace toolchains::os_exec
