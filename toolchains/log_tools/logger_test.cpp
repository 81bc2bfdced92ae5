/*
 * Runs the logger against real files in a temporary directory and checks what ends up in them.
 * Most tests open a logger through the fixture, write a few lines and read the file back by its
 * path; several read while the logger is still open, which works because Write buffers nothing.
 * The rotation tests rename, replace or truncate the file between writes. The ownership test runs
 * in a child process, since root could change the owner freely.
 */
#include "toolchains/log_tools/logger.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <thread>
#include <vector>

#include "toolchains/file_tools/file_read.hpp"
#include "toolchains/file_tools/file_write.hpp"
#include "toolchains/file_tools/temp_dir_for_test.hpp"

namespace toolchains::log_tools {
namespace {

using file_tools::FileReadBytes;
using file_tools::FileReadStrings;
using toolchains::testing::RunUnprivilegedForTest;
using toolchains::testing::TempDirForTest;

// Gives each test its own directory, removed with its content afterwards. Open passes the caller's
// own user and group, so the change of owner needs no special rights, and returns null on failure
// for the test to assert on.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  std::unique_ptr<TLogger> Open(const std::string& path) {
    auto logger = LogOpen(path, ::geteuid(), ::getegid());
    EXPECT_TRUE(logger) << logger.error().message();
    return logger ? std::move(*logger) : nullptr;
  }
  TempDirForTest dir_;
};

TEST(LogLine, HasBracketedTimeThreeBlanksIdAndMessage) {
  struct tm t {};
  // tm_mon 2 is March, so the expected text shows month 03; the single digits check the zero
  // padding.
  t.tm_year = 2024 - 1900, t.tm_mon = 2, t.tm_mday = 5, t.tm_hour = 17, t.tm_min = 4, t.tm_sec = 9;
  EXPECT_EQ(FormatLogLineForTest(t, "", 0, "vc-cluster:Succesfully started cluster node..."),
            "[2024-03-05 17:04:09]   0 vc-cluster:Succesfully started cluster node...\n");
  EXPECT_EQ(FormatLogLineForTest(t, "pkg", -12, "m"), "[2024-03-05 17:04:09]  pkg -12 m\n");
}

TEST_F(LoggerTest, WritesOneLinePerCallWithTheCurrentLocalTime) {
  const std::string path = dir_ / "vc.log";
  auto logger = Open(path);
  ASSERT_TRUE(logger);
  // The clock is read on both sides of the writes, so each stamp must fall between the two
  // readings.
  const std::time_t before = std::time(nullptr);
  logger->Write(0, "first");
  logger->Log(-7, "negative id");
  logger->LogCallback()(0, "ends in a line feed\n");
  const std::time_t after = std::time(nullptr);
  logger->Close();

  auto lines = FileReadStrings(path);
  ASSERT_TRUE(lines);
  // Three calls give four lines: the last message ends in a line feed and the logger adds its own,
  // which leaves an empty line.
  ASSERT_EQ(lines->size(), 4u);
  const char* kStamp = R"(\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\])";
  const std::string want[] = {"   0 first", "   -7 negative id", "   0 ends in a line feed"};
  for (int i = 0; i < 3; ++i) {
    std::string stamp;
    // QuoteMeta makes the expected text match literally, so the stamp is the only captured group.
    ASSERT_TRUE(RE2::FullMatch((*lines)[i], std::string(kStamp) + RE2::QuoteMeta(want[i]), &stamp))
        << (*lines)[i];
    struct tm parsed {};
    ASSERT_NE(::strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &parsed), nullptr);
    // The stamp does not say whether daylight saving time applies; -1 makes mktime work it out.
    parsed.tm_isdst = -1;
    const std::time_t when = std::mktime(&parsed);
    EXPECT_GE(when, before - 1);
    EXPECT_LE(when, after + 1);
  }
  EXPECT_EQ((*lines)[3], "");  // the message's own line feed is kept
}

TEST_F(LoggerTest, OpenKeepsAnExistingFileAndItsMode) {
  const std::string path = dir_ / "old.log";
  ASSERT_TRUE(file_tools::FileWriteBytesNoBackup("earlier\n", path, 0600));
  // 0604 differs from the 0640 that LogOpen passes for a new file, so a mode reset on opening
  // would show.
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  auto logger = Open(path);
  ASSERT_TRUE(logger);
  logger->Write(0, "later");
  auto content = FileReadBytes(path);
  ASSERT_TRUE(content);
  EXPECT_TRUE(content->starts_with("earlier\n[")) << *content;
  EXPECT_TRUE(content->ends_with("]   0 later\n")) << *content;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST_F(LoggerTest, OpenCreatesTheFileWith0640AndGivesItToTheOwner) {
  // A umask of 022 takes no bit from 0640, so the exact mode can be checked whatever mask the
  // tests were started with. The mask belongs to the whole process and is restored before the
  // first assertion that could leave the test.
  const mode_t old_mask = ::umask(022);
  const std::string path = dir_ / "new.log";
  // Root can give the file to another user, which proves that the owner really changes; an
  // ordinary user can only name itself.
  const uid_t uid = ::geteuid() == 0 ? 65534 : ::geteuid();
  const gid_t gid = ::geteuid() == 0 ? 65534 : ::getegid();
  auto logger = LogOpen(path, uid, gid);
  ::umask(old_mask);
  ASSERT_TRUE(logger) << logger.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_EQ((*logger)->FilePath(), path);
  EXPECT_EQ((*logger)->RotationDirectory(), dir_.path());
  EXPECT_EQ((*logger)->DebugLvl(), 0);
}

TEST_F(LoggerTest, OpenInAMissingDirectoryFailsAndCreatesNothing) {
  const std::string path = dir_ / "logs/vc.log";
  auto logger = LogOpen(path, ::geteuid(), ::getegid());
  ASSERT_FALSE(logger);
  EXPECT_EQ(logger.error().message(), "open " + path + ": No such file or directory");
  EXPECT_FALSE(file_tools::FileExists(dir_ / "logs"));
}

TEST_F(LoggerTest, OpenFailsWhenTheOwnerCannotBeChanged) {
  // When the tests run as root, the child is user 65534 and could not create the log in a
  // directory that only root may write to.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  const std::string path = dir_ / "vc.log";
  const uid_t other = ::geteuid() == 0 ? 0 : ::geteuid() + 1;  // the child runs as nobody
  // The child reports through its exit status, as its memory is separate from the parent's: 1
  // means that the open succeeded, 2 that the error text was different.
  const int result = RunUnprivilegedForTest([&] {
    auto logger = LogOpen(path, other, ::getegid());
    if (logger) return 1;
    return logger.error().message() == "chown " + path + ": Operation not permitted" ? 0 : 2;
  });
  EXPECT_EQ(result, 0);
}

TEST_F(LoggerTest, WritesAfterCloseAreLost) {
  const std::string path = dir_ / "vc.log";
  auto logger = Open(path);
  ASSERT_TRUE(logger);
  logger->Write(0, "kept");
  logger->Close();
  logger->Write(0, "lost");
  // A second Close finds the descriptor at -1 and does nothing.
  logger->Close();
  auto lines = FileReadStrings(path);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_TRUE(lines->front().ends_with("   0 kept"));
}

// A rotation renames the log and creates a new one at its path: lines go to
// the renamed file until the new one exists, then to the new one.
TEST_F(LoggerTest, FollowsTheLogToTheFileARotationCreates) {
  const std::string path = dir_ / "vc.log";
  auto logger = Open(path);
  ASSERT_TRUE(logger);
  logger->Write(0, "one");
  ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
  // The path names no file now, so the logger keeps its descriptor, which follows the renamed
  // file.
  logger->Write(0, "two");
  EXPECT_FALSE(file_tools::FileExists(path));  // never created by the logger
  ASSERT_TRUE(file_tools::FileWriteBytesNoBackup("", path, 0640));
  // The path now names a different inode, so this write switches files before it appends.
  logger->Write(0, "three");
  ASSERT_EQ(::rename(path.c_str(), (path + ".2").c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // not a log file: ignored, no blocking open
  // The path exists again but is not a regular file, so "four" joins "three" in the file renamed
  // to ".2".
  logger->Write(0, "four");

  // Returns the last word of each line, which is the whole message here because the messages are
  // single words.
  auto bodies = [](const std::string& file) {
    std::vector<std::string> out;
    auto lines = FileReadStrings(file);
    EXPECT_TRUE(lines) << file;
    for (const std::string& line : lines ? *lines : std::vector<std::string>{}) {
      if (!line.empty()) out.push_back(line.substr(line.rfind(' ') + 1));
    }
    return out;
  };
  EXPECT_EQ(bodies(path + ".1"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(bodies(path + ".2"), (std::vector<std::string>{"three", "four"}));
}

// A rotation that copies the log and truncates it in place: the next line
// starts the emptied file (appending leaves no hole where the old end was).
TEST_F(LoggerTest, AfterATruncationTheNextLineStartsTheFile) {
  const std::string path = dir_ / "vc.log";
  auto logger = Open(path);
  ASSERT_TRUE(logger);
  logger->Write(0, "before the truncation");
  // Truncation keeps the inode, so the logger sees no rotation and goes on with the same
  // descriptor.
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  logger->Write(0, "after");
  auto content = FileReadBytes(path);
  ASSERT_TRUE(content);
  EXPECT_TRUE(content->starts_with("[")) << *content;
  EXPECT_TRUE(content->ends_with("]   0 after\n")) << *content;
}

TEST_F(LoggerTest, LinesOfConcurrentWritersNeverInterleave) {
  const std::string path = dir_ / "vc.log";
  auto logger = Open(path);
  ASSERT_TRUE(logger);
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  {
    // The jthreads join when the vector is destroyed, so every write has finished before the file
    // is read.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        // Each thread has its own letter and length, from 200 times "a" to 350 times "d", so a
        // mixed or cut line cannot pass for a whole one.
        const std::string body(200 + 50 * t, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) logger->Write(t, body);
      });
    }
  }
  auto lines = FileReadStrings(path);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), static_cast<size_t>(kThreads * kLines));
  std::map<int, int> per_thread;
  for (const std::string& line : *lines) {
    int id = -1;
    std::string body;
    ASSERT_TRUE(RE2::FullMatch(line, R"(\[[-0-9: ]{19}\]   (\d) ([a-d]+))", &id, &body)) << line;
    // The id read from the line tells which body belongs to it: id 2 must carry 300 times "c".
    ASSERT_EQ(body, std::string(200 + 50 * id, static_cast<char>('a' + id)));
    ++per_thread[id];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[t], kLines);
}

}  // namespace
}  // namespace toolchains::log_tools
