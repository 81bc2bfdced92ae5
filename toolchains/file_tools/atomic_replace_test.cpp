/*
 * Exercises whole-file replacement on a real directory and checks content, mode, owner and the
 * directory listing afterwards. The listing matters as much as the content, since it shows whether
 * a temporary file was left behind. Cases that depend on ownership need root, and cases that
 * depend on denied permission run their replacement through the unprivileged helper.
 */
#include "toolchains/file_tools/atomic_replace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "toolchains/file_tools/file_read.hpp"
#include "toolchains/file_tools/temp_dir_for_test.hpp"

namespace toolchains::file_tools {
namespace {

using toolchains::testing::RunUnprivilegedForTest;
using toolchains::testing::TempDirForTest;

// Differs from root's 0:0, so a kept owner can be told from the one a root process gives its new
// files.
constexpr TFileOwner kNobody{.Uid = 65534, .Gid = 65534};

// Uses lstat so that a symbolic link shows up as a link and not as the file it points to.
struct stat LStat(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// The iterator also yields names that start with a dot, so a leftover ".target.tmp..." file would
// appear here. Sorting makes the result comparable, as directory order is unspecified.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class AtomicReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_ / "target";
  }
  void WriteOld(mode_t mode) {
    ASSERT_TRUE(FileReplaceAtomic(path_, "old content", {.Mode = mode}));
  }
  TempDirForTest dir_;
  std::string path_;
};

TEST_F(AtomicReplaceTest, NewFileGetsExactlyTheModeAndNoTemporaryFileStays) {
  // Under this umask a mode passed only at creation would come out as 0600 (0644 without the bits
  // of 077); getting 0644 proves it is set explicitly. The old mask is restored before the first
  // assertion, because a failing ASSERT leaves the test at once.
  const mode_t old_mask = ::umask(077);
  const auto replaced = FileReplaceAtomic(path_, std::string("k\0y", 3), {.Mode = 0644});
  ::umask(old_mask);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(FileReadBytes(path_), std::string("k\0y", 3));
  EXPECT_EQ(LStat(path_).st_mode & 07777, 0644u);
  ASSERT_TRUE(FileReplaceAtomic(path_, "", {.Mode = 0600}));
  EXPECT_EQ(FileReadBytes(path_), "");
  EXPECT_EQ(Entries(dir_.path()), std::vector<std::string>{"target"});
}

TEST_F(AtomicReplaceTest, ModeAndOwnerOfTheExistingFileAreKeptOnlyWhenAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  struct Case {
    TReplaceOptions options;
    mode_t want_mode;
    TFileOwner want_owner;
  };
  const TFileOwner root{.Uid = 0, .Gid = 0};
  // Each round starts from a 0640 file owned by kNobody. The second case asks for 0600 but keeps
  // 0640, while the owner becomes root because only the mode was to be kept. The third shows that
  // keeping the existing owner wins over an explicit Owner.
  const std::vector<Case> cases = {
      {{.Mode = 0600}, 0600, root},
      {{.Mode = 0600, .KeepExistingMode = true}, 0640, root},
      {{.Mode = 0600, .Owner = root, .KeepExistingOwner = true}, 0600, kNobody},
      {{.Mode = 0644, .KeepExistingMode = true, .KeepExistingOwner = true}, 0640, kNobody},
      {{.Mode = 0640, .Owner = kNobody}, 0640, kNobody},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The previous round replaced the file, so its mode and owner must be set up again.
    WriteOld(0640);
    ASSERT_TRUE(ChownNoFollow(path_, kNobody));
    ASSERT_TRUE(FileReplaceAtomic(path_, "new", cases[i].options)) << "case " << i;
    const struct stat st = LStat(path_);
    EXPECT_EQ(st.st_mode & 07777, cases[i].want_mode) << "case " << i;
    EXPECT_EQ((TFileOwner{.Uid = st.st_uid, .Gid = st.st_gid}), cases[i].want_owner)
        << "case " << i;
  }
}

TEST_F(AtomicReplaceTest, SymbolicLinkAtTheTargetIsReplacedNotFollowed) {
  // The victim's 0644 differs from the requested 0600, so a mode read through the link would show
  // in the result.
  const std::string victim = dir_ / "victim";
  ASSERT_TRUE(FileReplaceAtomic(victim, "precious", {.Mode = 0644}));
  ASSERT_EQ(::symlink(victim.c_str(), path_.c_str()), 0);
  // Keeping the "existing" mode must not read it through the link either.
  ASSERT_TRUE(FileReplaceAtomic(path_, "new", {.Mode = 0600, .KeepExistingMode = true}));
  EXPECT_TRUE(S_ISREG(LStat(path_).st_mode));
  EXPECT_EQ(LStat(path_).st_mode & 07777, 0600u);
  EXPECT_EQ(FileReadBytes(path_), "new");
  EXPECT_EQ(FileReadBytes(victim), "precious");
}

TEST_F(AtomicReplaceTest, TargetIsUntouchedAndNoTemporaryFileStaysWhenAStepFails) {
  // Rename fails: the target is a directory that holds a file.
  const std::string busy = dir_ / "busy";
  ASSERT_TRUE(std::filesystem::create_directory(busy));
  ASSERT_TRUE(FileReplaceAtomic(busy + "/inside", "x", {}));
  // The temporary file is made and filled beside `busy`, and only the rename fails, since a
  // regular file cannot replace a directory. This covers the clean-up after the last step before
  // success.
  const auto renamed = FileReplaceAtomic(busy, "new", {});
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message().rfind("rename " + busy + ": ", 0), 0u)
      << renamed.error().message();
  EXPECT_EQ(Entries(dir_.path()), std::vector<std::string>{"busy"});

  // The owner change fails after the content is written (an unprivileged
  // process may not give a file to root); the temporary file goes.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);  // others may pass through
  const std::string shared = dir_ / "shared";
  ASSERT_TRUE(std::filesystem::create_directory(shared));
  // Open to all, so the unprivileged process can create its temporary file and gets as far as the
  // owner change.
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const std::string target = shared + "/target";
  ASSERT_TRUE(FileReplaceAtomic(target, "old content", {.Mode = 0666}));
  // The lambda returns 0 only when the replacement failed at the chown step; 1 means it succeeded,
  // 2 that another step failed.
  EXPECT_EQ(RunUnprivilegedForTest([&] {
              if (::geteuid() == 0) return 3;  // could not drop root
              auto changed = FileReplaceAtomic(target, "new", {.Owner = TFileOwner{0, 0}});
              if (changed) return 1;
              return changed.error().message().rfind("chown ", 0) == 0 ? 0 : 2;
            }),
            0);
  EXPECT_EQ(FileReadBytes(target), "old content");
  EXPECT_EQ(Entries(shared), std::vector<std::string>{"target"});

  // No temporary file can be made in a directory without write permission.
  ASSERT_EQ(::chmod(shared.c_str(), 0555), 0);
  // Root ignores directory permission bits, so this too must run unprivileged for the creation to
  // be refused.
  EXPECT_EQ(RunUnprivilegedForTest([&] { return FileReplaceAtomic(target, "new", {}) ? 1 : 0; }),
            0);
  EXPECT_EQ(FileReadBytes(target), "old content");
  EXPECT_EQ(Entries(shared), std::vector<std::string>{"target"});
}

}  // namespace
}  // namespace toolchains::file_tools
