// Error texts of operating-system calls on a path, in the form
// "<op> <path>: <reason>", for example "open /x/y: No such file or directory".
// The reason is the C library's strerror text, unchanged. Stateless.
#pragma once

#include <string>
#include <string_view>

#include "toolchains/base/result.hpp"

namespace toolchains::file_tools {

[[nodiscard]] std::string PathErrorText(std::string_view op, std::string_view path, int err);

// Fail() with PathErrorText; `err` is usually errno right after the call.
[[nodiscard]] std::unexpected<Error> PathError(std::string_view op, std::string_view path, int err);

}  // namespace toolchains::file_tools
