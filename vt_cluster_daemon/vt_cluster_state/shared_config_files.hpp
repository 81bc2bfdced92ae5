// Where a shared agent configuration file named by the master may live on
// a worker, and how the worker reaches its directory.
//
// A directory key is "root" (the top of etc/shared itself) or a relative
// path of one or more components ("default", "default/sub"); a file name is
// one component. Refused: an empty text, an absolute path, an empty
// component ("a//b", a trailing "/"), the components "." and "..", a NUL or
// other control byte, a file name with "/", a component over 255 bytes and
// a key over 1024 bytes. The errors say which rule failed.
//
// OpenSharedConfigDirectory walks from the top directory one component at
// a time with openat(O_NOFOLLOW|O_DIRECTORY), so a symbolic link anywhere
// below the top (planted by anyone who can write there) ends the walk
// instead of leading out of the tree. With `create_last`, a missing last
// component is created (mode 0770 before the umask, like mkdir(2)); missing
// components before it are not. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "toolchains/base/result.hpp"
#include "toolchains/file_tools/fd_io.hpp"

namespace vt_cluster_state {

inline constexpr std::string_view kSharedConfigRootKey = "root";

[[nodiscard]] toolchains::Status SharedConfigDirectoryKeyCheck(std::string_view key);
[[nodiscard]] toolchains::Status SharedConfigFileNameCheck(std::string_view name);

// The directory of `key` under `top` (a checked key), opened for openat.
[[nodiscard]] toolchains::Result<toolchains::file_tools::UniqueFd> OpenSharedConfigDirectory(
    const std::string& top, std::string_view key, bool create_last);

// `top`/name for "root", else `top`/key/name (texts only; no check).
[[nodiscard]] std::string SharedConfigPath(const std::string& top, std::string_view key,
                                           std::string_view name);

}  // namespace vt_cluster_state
