/*
 * Exercises the backup store on real files: making time-stamped copies, trimming them to a limit,
 * listing them and copying one back. The fixture gives each test a scratch directory with one file
 * holding "current", but leaves the store off until the test calls TurnOn. The store's settings
 * outlive a single test, so they are reset after each one. Backups of known age are planted by
 * writing files with chosen stamps in their names, so no test has to wait for the clock.
 */
#include "toolchains/file_tools/backup_store.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "toolchains/file_tools/file_read.hpp"
#include "toolchains/file_tools/file_write.hpp"
#include "toolchains/file_tools/temp_dir_for_test.hpp"

namespace toolchains::file_tools {
namespace {

using toolchains::testing::RunInChildForTest;
using toolchains::testing::TempDirForTest;

// Sorted because directory order is unspecified; for names that differ only in a 14-digit stamp
// this is also oldest first. A directory that cannot be opened gives an empty list, since the
// error_code form of the iterator then equals the end.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class BackupStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    root_ = dir_ / "rbc";
    file_ = dir_ / "x.conf";
    ASSERT_TRUE(FileWriteBytesNoBackup("current", file_, 0644));
  }
  // Runs even after a failed ASSERT in the test body, so one test's path and limit do not stay
  // configured for the next.
  void TearDown() override { SetBackupStoreSettings({}); }

  void TurnOn(int limit) { SetBackupStoreSettings({root_, limit}); }
  // The backup directory of file_, with older backups already in it.
  std::string SeedBackups(const std::vector<std::pair<std::string, std::string>>& backups) {
    // Joined as text, because the / operator of std::filesystem would drop root_ when file_ is an
    // absolute path.
    const std::string bdir = root_ + file_;
    std::filesystem::create_directories(bdir);
    for (const auto& [stamp, content] : backups) {
      EXPECT_TRUE(FileWriteBytesNoBackup(content, bdir + "/x.conf." + stamp, 0600));
    }
    return bdir;
  }

  TempDirForTest dir_;
  std::string root_;
  std::string file_;
};

TEST_F(BackupStoreTest, StoreIsOffByDefaultAndWithALimitOfZero) {
  EXPECT_EQ(GetBackupStoreSettings().global_path_backup, "");
  EXPECT_EQ(GetBackupStoreSettings().global_max_rbc_count, 0);
  // The rounds pair limit 0 with root_, and limit 3 with a different path. In both, the call has
  // to succeed and still leave root_ uncreated.
  for (const int limit : {0, 3}) {
    SetBackupStoreSettings({limit == 0 ? root_ : "", limit});
    auto made = FileBackupCreate(file_);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(*made, "");
    EXPECT_FALSE(FileExists(root_));
  }
  auto found = FileBackupsGet(file_);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "File " + file_ + " does not have any backups");
}

TEST_F(BackupStoreTest, CreateCopiesTheFileUnderItsOwnPathWithATimestamp) {
  TurnOn(3);
  auto made = FileBackupCreate(file_);
  ASSERT_TRUE(made) << made.error().message();
  const std::string bdir = root_ + file_;
  std::string stamp;
  // QuoteMeta keeps the dots of the path literal, so only the 14 digits act as a pattern.
  ASSERT_TRUE(RE2::FullMatch(*made, RE2::QuoteMeta(bdir + "/x.conf.") + R"((\d{14}))", &stamp))
      << *made;
  EXPECT_EQ(FileReadBytes(*made), "current");
  struct stat st {};
  ASSERT_EQ(::stat(bdir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(FileBackupsGet(file_), std::vector<std::string>{*made});
}

TEST_F(BackupStoreTest, BackupBeyondTheLimitRemovesTheOldest) {
  TurnOn(3);
  // Three planted backups and a new one make four against a limit of 3, so 20000101000000 has to
  // go. The new stamp sorts after the year 2000 names, which puts it at names[2].
  const std::string bdir =
      SeedBackups({{"20000101000000", "1"}, {"20000102000000", "2"}, {"20000103000000", "3"}});
  auto made = FileBackupCreate(file_);
  ASSERT_TRUE(made) << made.error().message();
  const std::vector<std::string> names = Names(bdir);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "x.conf.20000102000000");
  EXPECT_EQ(names[1], "x.conf.20000103000000");
  EXPECT_EQ(bdir + "/" + names[2], *made);
}

TEST_F(BackupStoreTest, BackupOfAMissingFileFails) {
  TurnOn(3);
  const std::string missing = dir_ / "missing";
  auto made = FileBackupCreate(missing);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "File " + missing + " does not exist");
}

TEST_F(BackupStoreTest, BackupsAreListedOldestFirst) {
  TurnOn(5);
  // Planted newest first, so a listing in creation order would not pass.
  const std::string bdir = SeedBackups({{"20000102000000", "b"}, {"20000101000000", "a"}});
  EXPECT_EQ(FileBackupsGet(file_), (std::vector<std::string>{bdir + "/x.conf.20000101000000",
                                                             bdir + "/x.conf.20000102000000"}));
}

TEST_F(BackupStoreTest, RevertWithoutBackupsFailsAndLeavesTheFile) {
  TurnOn(3);
  auto reverted = FileRevert(file_);
  ASSERT_FALSE(reverted);
  EXPECT_EQ(reverted.error().message(), "File " + file_ + " does not have any backups");
  std::filesystem::create_directories(root_ + file_);  // an empty backup directory
  EXPECT_FALSE(FileRevert(file_));
  EXPECT_EQ(FileReadBytes(file_), "current");
}

TEST_F(BackupStoreTest, RevertUsesTheNewestBackupThatCanBeCopied) {
  TurnOn(5);
  const std::string bdir = SeedBackups({{"20000101000000", "old"}, {"20000102000000", "new"}});
  ASSERT_TRUE(FileRevert(file_));
  EXPECT_EQ(FileReadBytes(file_), "new");
  // A newest entry that cannot be read as a file is passed over.
  std::filesystem::create_directory(bdir + "/x.conf.20000103000000");
  // Puts the starting content back; otherwise the "new" left by the first revert would satisfy the
  // last check even if the second revert did nothing.
  ASSERT_TRUE(FileWriteBytesNoBackup("current", file_, 0644));
  ASSERT_TRUE(FileRevert(file_));
  EXPECT_EQ(FileReadBytes(file_), "new");
}

TEST_F(BackupStoreTest, RevertFailsWhenNoBackupCanBeCopied) {
  TurnOn(5);
  const std::string bdir = root_ + file_;
  // The only entry is a directory with a valid backup name, so a backup is found but its content
  // cannot be read.
  std::filesystem::create_directories(bdir + "/x.conf.20000101000000");
  auto reverted = FileRevert(file_);
  ASSERT_FALSE(reverted);
  EXPECT_EQ(reverted.error().message(), "Failed to revert file: " + file_);
}

TEST_F(BackupStoreTest, WriteWithBackupKeepsThePreviousContent) {
  TurnOn(3);
  ASSERT_TRUE(detail::FileWriteStrings({"next"}, file_, false, true, /*do_backup=*/true));
  EXPECT_EQ(FileReadBytes(file_), "next");
  auto backups = FileBackupsGet(file_);
  ASSERT_TRUE(backups);
  ASSERT_EQ(backups->size(), 1u);
  EXPECT_EQ(FileReadBytes(backups->front()), "current");
}

TEST_F(BackupStoreTest, FailedWriteRevertsToTheNewestBackup) {
  TurnOn(3);
  SeedBackups({{"20000101000000", "older"}});
  // A file size limit makes the write fail part-way (EFBIG) after the
  // backup of the small current content was made.
  const int result = RunInChildForTest([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The 7 bytes of "current" fit under 16 both as a backup and when copied back, while the
    // 100-byte write stops at 16 and its next attempt fails. Ignoring SIGXFSZ turns a fatal signal
    // into an error return. Limit and signal setting apply to a whole process, hence the child.
    const rlimit limit{.rlim_cur = 16, .rlim_max = 16};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    auto written = detail::FileWriteStrings({std::string(100, 'x')}, file_, false, true, true);
    if (written) return 11;
    if (written.error().message() != "write " + file_ + ": File too large") return 12;
    return 0;
  });
  // The codes 10, 11 and 12 tell which step in the child went wrong.
  ASSERT_EQ(result, 0);
  // "current" rather than "older" shows that the backup made just before the failed write was
  // used, not the planted one.
  EXPECT_EQ(FileReadBytes(file_), "current");
  EXPECT_EQ(FileBackupsGet(file_)->size(), 2u);
}

}  // namespace
}  // namespace toolchains::file_tools
