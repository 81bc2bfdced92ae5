/*
 * Checks LookPath against a temporary directory holding an executable "tool" and a non-executable
 * "plain". Each test builds a ScopedSearch first, because LookPath reads the process's PATH and
 * working directory, then compares either the found path or the error text that Err returns. Both
 * settings are process-wide, so the destructor puts them back before the next test runs.
 */
#include "toolchains/os_exec/look_path.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "toolchains/file_tools/file_write.hpp"
#include "toolchains/file_tools/temp_dir_for_test.hpp"

namespace toolchains::os_exec {
namespace {

using toolchains::testing::TempDirForTest;

// Sets PATH (and optionally the working directory) for one test.
class ScopedSearch {
 public:
  explicit ScopedSearch(const char* path, const std::string& cwd = "") {
    const char* old = ::getenv("PATH");
    if (old != nullptr) old_path_ = old;
    // Tells an unset PATH from one set to "", so the destructor restores the right one of the two.
    had_path_ = old != nullptr;
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) old_cwd_ = buf;
    if (path != nullptr) ::setenv("PATH", path, 1);
    else ::unsetenv("PATH");
    if (!cwd.empty()) {
      EXPECT_EQ(::chdir(cwd.c_str()), 0);
    }
  }
  ~ScopedSearch() {
    if (had_path_) ::setenv("PATH", old_path_.c_str(), 1);
    else ::unsetenv("PATH");
    // Runs at the end of the test body, so the process has left the temporary directory before the
    // fixture destroys dir_.
    if (!old_cwd_.empty()) (void)::chdir(old_cwd_.c_str());
  }

 private:
  std::string old_path_;
  bool had_path_ = false;
  std::string old_cwd_;
};

class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(file_tools::FileWriteBytesNoBackup("#!/bin/sh\n", dir_ / "tool", 0755));
    ASSERT_TRUE(file_tools::FileWriteBytesNoBackup("data", dir_ / "plain", 0644));
  }
  std::string Err(const std::string& name) {
    // A success becomes "found <path>", so a test expecting an error fails with the path it got.
    auto found = LookPath(name);
    return found ? "found " + *found : found.error().message();
  }
  TempDirForTest dir_;
};

TEST_F(LookPathTest, SearchesTheDirectoriesOfPathInOrder) {
  // The entry ends in "/", yet the expected result has a single slash before "tool". The temporary
  // string lives until the constructor returns, and setenv has copied it by then.
  ScopedSearch search(("/no/such/dir:" + dir_.path() + "/:/usr/bin").c_str());
  EXPECT_EQ(LookPath("tool"), dir_.path() + "/tool");
  EXPECT_EQ(Err("plain"), "exec: \"plain\": executable file not found in $PATH");
  EXPECT_EQ(Err(""), "exec: \"\": executable file not found in $PATH");
}

TEST_F(LookPathTest, EmptyOrMissingPathFindsNothing) {
  for (const char* path : {"", static_cast<const char*>(nullptr)}) {
    ScopedSearch search(path);
    EXPECT_EQ(Err("sh"), "exec: \"sh\": executable file not found in $PATH");
  }
}

TEST_F(LookPathTest, RefusesAProgramFoundThroughARelativeEntry) {
  // Splits into "/no/such/dir" and two empty entries. The empty ones mean the working directory,
  // here dir_, where "tool" does exist.
  ScopedSearch search("/no/such/dir::", dir_.path());
  EXPECT_EQ(Err("tool"), "exec: \"tool\": cannot run executable found relative to current directory");
}

TEST_F(LookPathTest, NameWithASlashIsTestedDirectly) {
  // With an empty PATH, a hit can only come from testing the name itself.
  ScopedSearch search("");
  EXPECT_EQ(LookPath(dir_ / "tool"), dir_ / "tool");
  const std::string missing = dir_ / "missing";
  EXPECT_EQ(Err(missing),
            "exec: \"" + missing + "\": stat " + missing + ": No such file or directory");
  EXPECT_EQ(Err(dir_.path()), "exec: \"" + dir_.path() + "\": Is a directory");
  EXPECT_EQ(Err(dir_ / "plain"), "exec: \"" + (dir_ / "plain") + "\": Permission denied");
}

}  // namespace
}  // namespace toolchains::os_exec
