/*
 * Checks what the writers leave on disk: exact bytes, permission bits and error texts. Results are
 * read back with FileReadBytes, so the tests also depend on the reader. Backups stay out of it, as
 * the line writer is called with do_backup false throughout. Where the mode of a new file matters,
 * the test sets the umask itself instead of relying on the caller's.
 */
#include "toolchains/file_tools/file_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "toolchains/file_tools/file_read.hpp"
#include "toolchains/file_tools/temp_dir_for_test.hpp"

namespace toolchains::file_tools {
namespace {

using toolchains::testing::TempDirForTest;

// Keeps the set-id and sticky bits as well as the nine permission bits. If stat fails, the zeroed
// struct gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The umask belongs to the whole process, so it is put back when the test's scope ends, including
// after a failed ASSERT. Setting a umask returns the old one, which is how the constructor learns
// what to restore.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class FileWriteTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  TempDirForTest dir_;
};

TEST_F(FileWriteTest, WriteBytesCreatesWithPermMinusUmask) {
  // 0666 without the bits of 022 leaves 0644.
  ScopedUmask mask(022);
  const std::string path = dir_ / "key";
  ASSERT_TRUE(FileWriteBytesNoBackup(std::string("k\0y", 3), path, 0666));
  EXPECT_EQ(FileReadBytes(path), std::string("k\0y", 3));
  EXPECT_EQ(ModeOf(path), 0644u);
}

TEST_F(FileWriteTest, WriteBytesTruncatesAndKeepsTheModeOfAnExistingFile) {
  const std::string path = dir_ / "key";
  ASSERT_TRUE(FileWriteBytesNoBackup("a long first content", path, 0600));
  // Sets a mode other than the 0600 passed to both writes, so the final check can tell a kept mode
  // from a reapplied one.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(FileWriteBytesNoBackup("short", path, 0600));
  EXPECT_EQ(FileReadBytes(path), "short");
  EXPECT_EQ(ModeOf(path), 0640u);
}

TEST_F(FileWriteTest, WriteIntoAMissingDirectoryFailsWithTheOpenError) {
  const std::string path = dir_ / "no/such";
  auto bytes = FileWriteBytesNoBackup("x", path, 0600);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "open " + path + ": No such file or directory");
  // The line writer has to report the same open error, although it goes through FileWriteStrings.
  auto line = FileWriteStringNoBackup("x", path, true, true);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message(), "open " + path + ": No such file or directory");
}

TEST_F(FileWriteTest, WriteStringAddsNoLineFeedWhateverTheFlags) {
  const std::string path = dir_ / "line";
  for (const bool add_linebreaks : {false, true}) {
    ASSERT_TRUE(FileWriteStringNoBackup("a b", path, false, add_linebreaks));
    EXPECT_EQ(FileReadBytes(path), "a b") << add_linebreaks;
  }
  // The file is created with 0666, and removing the bits of 027 leaves 0640.
  ScopedUmask mask(027);
  const std::string fresh = dir_ / "fresh";
  ASSERT_TRUE(FileWriteStringNoBackup("", fresh, false, false));
  EXPECT_EQ(FileReadBytes(fresh), "");
  EXPECT_EQ(ModeOf(fresh), 0640u);
}

TEST_F(FileWriteTest, WriteStringsJoinsWithLineFeedsOnlyWhenAsked) {
  const std::string path = dir_ / "lines";
  // The empty middle element shows that it still gets its own separator: two line feeds in a row
  // when joined, and no trace when not.
  const std::vector<std::string> lines = {"a", "", "b"};
  ASSERT_TRUE(detail::FileWriteStrings(lines, path, false, true, false));
  EXPECT_EQ(FileReadBytes(path), "a\n\nb");
  ASSERT_TRUE(detail::FileWriteStrings(lines, path, false, false, false));
  EXPECT_EQ(FileReadBytes(path), "ab");
  // No lines at all still truncates the file, which held "ab" until here.
  ASSERT_TRUE(detail::FileWriteStrings({}, path, true, true, false));
  EXPECT_EQ(FileReadBytes(path), "");
}

TEST_F(FileWriteTest, CopyReplacesTheDestinationWithEveryByte) {
  // Larger than the 65536-byte copy buffer: three full reads and a last one of 3392 bytes.
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const std::string source = dir_ / "source";
  const std::string dest = dir_ / "dest";
  ASSERT_TRUE(FileWriteBytesNoBackup(big, source, 0600));
  // Longer than the source, so leftover bytes would show if the destination were not truncated.
  ASSERT_TRUE(FileWriteBytesNoBackup(std::string(300000, 'x'), dest, 0600));
  ASSERT_TRUE(detail::FileCopy(source, dest));
  EXPECT_EQ(FileReadBytes(dest), big);
}

TEST_F(FileWriteTest, CopyFromAMissingSourceFailsAndLeavesTheDestination) {
  const std::string dest = dir_ / "dest";
  ASSERT_TRUE(FileWriteBytesNoBackup("keep", dest, 0600));
  auto copied = detail::FileCopy(dir_ / "missing", dest);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "open " + (dir_ / "missing") + ": No such file or directory");
  // Holds because the copy gives up before it opens the destination.
  EXPECT_EQ(FileReadBytes(dest), "keep");
}

}  // namespace
}  // namespace toolchains::file_tools
