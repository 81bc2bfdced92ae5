/*
 * Checks the lookups against the system's own databases and the owner changes against real files.
 * The lookups rely on root having id 0 and on the made-up names and id being absent. The owner
 * test needs root rights and is skipped without them.
 */
#include "toolchains/file_tools/file_owner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "toolchains/file_tools/atomic_replace.hpp"
#include "toolchains/file_tools/temp_dir_for_test.hpp"

namespace toolchains::file_tools {
namespace {

using toolchains::testing::TempDirForTest;

TEST(FileOwnerTest, LookupsFindRootAndNameWhatIsMissing) {
  EXPECT_EQ(LookupOwner("root", "root"), (TFileOwner{.Uid = 0, .Gid = 0}));
  // Each call has just one bad name, so the message shows which of the two lookups failed.
  const auto no_user = LookupOwner("vt-no-such-user", "root");
  ASSERT_FALSE(no_user);
  EXPECT_EQ(no_user.error().message(), "user: unknown user vt-no-such-user");
  const auto no_group = LookupOwner("root", "vt-no-such-group");
  ASSERT_FALSE(no_group);
  EXPECT_EQ(no_group.error().message(), "group: unknown group vt-no-such-group");
  // And the other way round, from ids to names.
  EXPECT_EQ(LookupUserName(0), "root");
  EXPECT_EQ(LookupGroupName(0), "root");
  const auto no_id = LookupUserName(4000000001u);
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "user: unknown user 4000000001");
}

TEST(FileOwnerTest, OwnerChangesReachTheFileOrTheLinkItselfNeverTheLinkTarget) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  TempDirForTest dir;
  ASSERT_TRUE(dir.ok());
  const std::string victim = dir / "victim";
  const std::string link = dir / "link";
  ASSERT_TRUE(FileReplaceAtomic(victim, "x", {}));
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  // Plain numbers are enough here, because changing an owner does not require a database entry for
  // the id.
  const TFileOwner nobody{.Uid = 65534, .Gid = 65534};
  ASSERT_TRUE(ChownNoFollow(link, nobody));
  struct stat st {};
  // lstat reports on the link itself, while the stat below follows it to victim, which must still
  // belong to root.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody.Uid);
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  const int fd = ::open(victim.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The descriptor was opened on victim directly, so this time the file itself changes hands.
  EXPECT_TRUE(ChownFd(fd, nobody, victim));
  ::close(fd);
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, nobody.Gid);

  const auto missing = ChownNoFollow(dir / "missing", nobody);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "chown " + (dir / "missing") + ": No such file or directory");
}

}  // namespace
}  // namespace toolchains::file_tools
