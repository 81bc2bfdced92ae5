/*
 * Checks whole-file reads, line splitting and the two yes-or-no queries on files made in a scratch
 * directory. Content is planted with the backup-free writer, so the backup store plays no part.
 * Cases about missing permissions run their query through a helper without privileges, because
 * root passes the usual permission checks.
 */
#include "toolchains/file_tools/file_read.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "toolchains/file_tools/file_write.hpp"
#include "toolchains/file_tools/line_split.hpp"
#include "toolchains/file_tools/temp_dir_for_test.hpp"

namespace toolchains::file_tools {
namespace {

using toolchains::testing::RunUnprivilegedForTest;
using toolchains::testing::TempDirForTest;

class FileReadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  std::string Make(const std::string& name, std::string_view content) {
    const std::string path = dir_ / name;
    EXPECT_TRUE(FileWriteBytesNoBackup(content, path, 0644));
    return path;
  }
  TempDirForTest dir_;
};

TEST_F(FileReadTest, ReadBytesReturnsTheExactContent) {
  // The explicit length of 6 is needed: without it the string would end at the zero byte after
  // "a".
  const std::string content("a\0b\r\n\xff", 6);
  EXPECT_EQ(FileReadBytes(Make("f", content)), content);
  EXPECT_EQ(FileReadBytes(Make("empty", "")), "");
}

TEST_F(FileReadTest, ReadErrorsCarryTheOperationPathAndReason) {
  const std::string missing = dir_ / "missing";
  auto bytes = FileReadBytes(missing);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "open " + missing + ": No such file or directory");
  auto lines = FileReadStrings(missing);
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error().message(), "open " + missing + ": No such file or directory");
  // Linux lets a directory be opened for reading, so the failure comes from the read step and the
  // text starts with "read", not "open".
  auto dir = FileReadBytes(dir_.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + dir_.path() + ": Is a directory");
}

TEST_F(FileReadTest, ReadStringsSplitsIntoLines) {
  EXPECT_EQ(FileReadStrings(Make("two", "a\nb")), (std::vector<std::string>{"a", "b"}));
  // The final line break ends "b" and does not start a fourth, empty line.
  EXPECT_EQ(FileReadStrings(Make("crlf", "a\r\n\r\nb\r\n")),
            (std::vector<std::string>{"a", "", "b"}));
  auto empty = FileReadStrings(Make("empty", ""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(FileReadTest, ReadStringsFailsOnAnOverlongLine) {
  // One byte over the limit is enough, and the good first line is not returned on its own.
  const std::string path = Make("long", "ok\n" + std::string(kMaxLineBytes + 1, 'x'));
  auto lines = FileReadStrings(path);
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error().message(), "read " + path + ": line too long");
}

TEST_F(FileReadTest, ExistsIsFalseOnlyForAMissingPath) {
  EXPECT_TRUE(FileExists(Make("f", "x")));
  EXPECT_TRUE(FileExists(dir_.path()));
  EXPECT_FALSE(FileExists(dir_ / "missing"));
  // A missing parent directory also gives ENOENT, so it counts as not existing.
  EXPECT_FALSE(FileExists(dir_ / "missing/deeper"));
}

TEST_F(FileReadTest, ExistsIsTrueUnderADirectoryWithoutSearchPermission) {
  const std::string locked = dir_ / "locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
  // Opens the scratch directory to other users, so that locked is what stops the lookup.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  // Seen by a user without rights, the missing name and the present one
  // both cannot be checked, so both count as existing.
  const int result = RunUnprivilegedForTest([&] {
    struct stat st;
    // Confirms the setup first: code 2 means the path was not blocked as intended, code 1 that
    // FileExists gave the wrong answer.
    if (::stat((locked + "/anything").c_str(), &st) == 0 || errno != EACCES) return 2;
    return FileExists(locked + "/anything") ? 0 : 1;
  });
  EXPECT_EQ(result, 0);
}

TEST_F(FileReadTest, IsEmptyOnlyForAReadableFileOfSizeZero) {
  EXPECT_TRUE(FileIsEmpty(Make("empty", "")));
  EXPECT_FALSE(FileIsEmpty(Make("full", "x")));
  EXPECT_FALSE(FileIsEmpty(dir_ / "missing"));
  // The file does have size zero, so a false answer can only come from failing to open it.
  const std::string unreadable = Make("unreadable", "");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
  EXPECT_EQ(RunUnprivilegedForTest([&] { return FileIsEmpty(unreadable) ? 1 : 0; }), 0);
}

}  // namespace
}  // namespace toolchains::file_tools
