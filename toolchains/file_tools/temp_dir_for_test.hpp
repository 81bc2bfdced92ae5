// Test helpers: a temporary directory removed with its content at scope
// exit, and a way to run a check in a child process without root rights
// (root bypasses permission bits, so permission cases need this when the
// tests run as root). Header-only; for tests.
#pragma once

#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace toolchains::testing {

class TempDirForTest {
 public:
  TempDirForTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vt_test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDirForTest() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDirForTest(const TempDirForTest&) = delete;
  TempDirForTest& operator=(const TempDirForTest&) = delete;

  [[nodiscard]] bool ok() const { return !path_.empty(); }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs `check` in a forked child and returns its result (the child's exit
// status), or -1 when the child could not run or was killed. For checks that
// change process-wide state such as limits or identity.
inline int RunInChildForTest(const std::function<int()>& check) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(check());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// As RunInChildForTest, but when the process is root the child first becomes
// user and group 65534 (nobody), so that permission bits apply.
inline int RunUnprivilegedForTest(const std::function<int()>& check) {
  return RunInChildForTest([&] {
    if (::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        return 120;
      }
    }
    return check();
  });
}

}  // namespace toolchains::testing
