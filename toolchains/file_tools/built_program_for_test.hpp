// Test helper: the path of a program this build made, given relative to the
// folder of the running test program. The build passes such paths relative,
// so no compile line holds the checkout's own path and the compiler cache
// serves every checkout alike. Header-only; for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace toolchains::testing {

// `relative` resolved against the test program's folder; empty when the
// running program cannot be found.
[[nodiscard]] inline std::string BuiltProgramForTest(std::string_view relative) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (self.parent_path() / relative).lexically_normal().string();
}

}  // namespace toolchains::testing
