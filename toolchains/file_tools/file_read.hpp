// Whole-file reads and existence tests. Every file is opened, used and
// closed within one call. Errors carry the operating system's text in the
// form "<op> <path>: <reason>". Stateless; any thread.
#pragma once

#include <string>
#include <vector>

#include "toolchains/base/result.hpp"

namespace toolchains::file_tools {

// The whole content as bytes.
[[nodiscard]] Result<std::string> FileReadBytes(const std::string& path);

// The content split into lines (see line_split.hpp). A line longer than
// kMaxLineBytes fails the read with "read <path>: line too long".
[[nodiscard]] Result<std::vector<std::string>> FileReadStrings(const std::string& path);

// False only when the path does not exist (ENOENT). Any other failure of the
// status query, such as a directory without search permission on the way,
// counts as existing.
[[nodiscard]] bool FileExists(const std::string& path);

// True when the file opens for reading and has size 0; false when it cannot
// be opened or queried.
[[nodiscard]] bool FileIsEmpty(const std::string& path);

}  // namespace toolchains::file_tools
