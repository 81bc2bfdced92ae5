// The master's daily alert file: opening today's file and the midnight
// switch, on a clock the tests move.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "vt_cluster_daemon/vt_cluster_state/node_root_for_test.hpp"

namespace vt_cluster_state {
namespace {

using namespace std::chrono_literals;
using testing::NodeRootForTest;
using Clock = TVTClusterState::Clock;

// Takes the calendar month from 1 to 12 and the full year, so (2024, 3, 5) becomes tm_year 124 and
// tm_mon 2. The hour, minute and second default to 0, which makes a bare date mean local midnight.
std::time_t LocalSeconds(int year, int month, int day, int hour = 0, int min = 0, int sec = 0) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = min;
  local.tm_sec = sec;
  // -1 lets mktime work out daylight saving for the date, as NextLocalMidnight does, so both agree
  // in the zone the test runs in.
  local.tm_isdst = -1;
  return std::mktime(&local);
}

class AlertFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = root_.NewState();
    state_->Now = [this] { return Clock::from_time_t(now_.load()); };
  }
  void TearDown() override { state_.reset(); }

  std::string DayFile(const char* year_month, const char* day) {
    return fmt::format("{}/{}/tevra-alerts-{}.json", root_.paths().AlertsDir(), year_month, day);
  }
  // Creates the month directory as well, since AlertFileOpen never does. The chmod after the write
  // sets the exact mode whatever the umask is.
  void MakeDayFile(const char* year_month, const char* day, unsigned mode) {
    std::filesystem::create_directories(root_.paths().AlertsDir() + "/" + year_month);
    NodeRootForTest::Write(DayFile(year_month, day), "old\n");
    ::chmod(DayFile(year_month, day).c_str(), mode);
  }
  // Copies the path under the mutex because the rollover thread rewrites it while a test runs.
  std::string CurrentPath() {
    toolchains::MutexLock lock(&state_->AlertTimeDateMux);
    return state_->TevraAlertsPath;
  }

  NodeRootForTest root_;
  // Atomic because the rollover thread reads it through Now while the test body moves it. Time
  // stands still between stores.
  std::atomic<std::time_t> now_{0};
  std::unique_ptr<TVTClusterState> state_;
};

TEST_F(AlertFilesTest, TodaysFileIsNamedByTheLocalDateAndMidnightIsTheNextDay) {
  struct Case {
    std::time_t now;
    const char* year_month;
    const char* day;
    std::time_t midnight;
  };
  // The last second of a day, the eve of a leap day, the end of a year and midnight itself. For 31
  // December the day becomes 32, which mktime carries into 1 January 2025; at exactly midnight the
  // next one is a full day away.
  const Case cases[] = {
      {LocalSeconds(2024, 3, 5, 23, 59, 59), "2024/Mar", "05", LocalSeconds(2024, 3, 6)},
      {LocalSeconds(2024, 2, 28, 0, 0, 1), "2024/Feb", "28", LocalSeconds(2024, 2, 29)},
      {LocalSeconds(2024, 12, 31, 12), "2024/Dec", "31", LocalSeconds(2025, 1, 1)},
      {LocalSeconds(2025, 1, 1), "2025/Jan", "01", LocalSeconds(2025, 1, 2)},
  };
  for (const Case& c : cases) {
    // 0604 differs from the creation mode 0640, so a mode change on an existing file would show.
    MakeDayFile(c.year_month, c.day, 0604);
    now_ = c.now;
    ASSERT_TRUE(state_->InitAlertFileTimes()) << c.year_month << c.day;
    // Locked only after InitAlertFileTimes has returned, because that call takes the same mutex.
    toolchains::MutexLock lock(&state_->AlertTimeDateMux);
    EXPECT_EQ(state_->TevraAlertsPath, DayFile(c.year_month, c.day));
    EXPECT_EQ(state_->TimeTillMidnight, Clock::from_time_t(c.midnight)) << c.year_month << c.day;
    ASSERT_TRUE(state_->CurrentAlertfile.valid());
    // Opened for appending; an existing file keeps its content and mode.
    ASSERT_EQ(::write(state_->CurrentAlertfile.get(), "\nx", 2), 2);
    // Without O_APPEND the two bytes would land at offset 0 and leave "\nxd\n".
    EXPECT_EQ(NodeRootForTest::Read(DayFile(c.year_month, c.day)), "old\n\nx");
    EXPECT_EQ(NodeRootForTest::Mode(DayFile(c.year_month, c.day)), 0604u);
  }
}

TEST_F(AlertFilesTest, ANewFileGetsMode0640AndBelongsToTevra) {
  passwd* tevra = ::getpwnam("tevra");
  if (::geteuid() != 0 || tevra == nullptr) GTEST_SKIP() << "needs root and the tevra user";
  now_ = LocalSeconds(2024, 3, 5, 8);
  // Under umask 077 a creation mode of 0640 yields 0600; the fchmod on the new descriptor restores
  // 0640.
  const mode_t umask_before = ::umask(077);  // a strict umask must not narrow the mode
  // Kept in a variable so that the process-wide umask is restored before the assertion can leave
  // the test.
  const bool opened = state_->InitAlertFileTimes().has_value();
  ::umask(umask_before);
  ASSERT_TRUE(opened);
  struct stat info {};
  ASSERT_EQ(::stat(DayFile("2024/Mar", "05").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_uid, tevra->pw_uid);
}

TEST_F(AlertFilesTest, AMissingMonthDirectoryFailsAndLeavesNoFileOpen) {
  now_ = LocalSeconds(2024, 4, 1, 8);
  const auto status = state_->InitAlertFileTimes();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "TVTClusterState:AlertRolloverThread:error - Failed to create new alert file... Trying "
            "again..");
  toolchains::MutexLock lock(&state_->AlertTimeDateMux);
  // AlertFileOpen drops the old descriptor before it tries the new path, so a failure leaves none
  // behind.
  EXPECT_FALSE(state_->CurrentAlertfile.valid());
}

// A link planted at today's path (by anyone who can write the month
// directory) is never followed, whether it points at a file or nowhere.
TEST_F(AlertFilesTest, ALinkAtTodaysPathIsNotFollowed) {
  now_ = LocalSeconds(2024, 3, 5, 8);
  std::filesystem::create_directories(root_.paths().AlertsDir() + "/2024/Mar");
  const std::string victim = root_.paths().AlertsDir() + "/victim";
  const std::string absent = root_.paths().AlertsDir() + "/absent";
  NodeRootForTest::Write(victim, "precious");
  // lstat sees the link itself in both rounds, so even the dangling one takes the existing-file
  // branch, where O_NOFOLLOW fails the open and nothing is created at the target.
  for (const std::string& target : {victim, absent}) {
    // Removes the previous round's link, not its target, since symlink fails on a path that
    // exists.
    std::filesystem::remove(DayFile("2024/Mar", "05"));
    ASSERT_EQ(::symlink(target.c_str(), DayFile("2024/Mar", "05").c_str()), 0);
    EXPECT_FALSE(state_->InitAlertFileTimes()) << target;
    toolchains::MutexLock lock(&state_->AlertTimeDateMux);
    EXPECT_FALSE(state_->CurrentAlertfile.valid()) << target;
  }
  EXPECT_EQ(NodeRootForTest::Read(victim), "precious");
  EXPECT_FALSE(std::filesystem::exists(absent));
}

// A new file whose owner change fails is still used for alerts, and the
// rollover thread gives it to its owner as soon as that works.
TEST_F(AlertFilesTest, AFailedOwnerChangeIsRetriedOnTheOpenFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  now_ = LocalSeconds(2024, 3, 5, 8);
  std::filesystem::create_directories(root_.paths().AlertsDir() + "/2024/Mar");
  {
    toolchains::MutexLock lock(&state_->AlertTimeDateMux);
    // The name lookup fails for this user, so the new file stays with root and its owner change
    // stays pending.
    state_->AlertFileUser = "vt-no-such-user";
    state_->AlertFileGroup = "nogroup";
  }
  (void)state_->InitAlertFileTimes();
  const std::string path = DayFile("2024/Mar", "05");
  const auto owner = [&] {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_uid;
  };
  EXPECT_EQ(root_.Count("TVTClusterState:AlertRolloverThread:error - Failed to retrieve UID and "
                        "GID for tevra user and group."),
            1u);
  EXPECT_EQ(owner(), 0u);
  state_->Threads.Start("alert-rollover",
                        [this](std::stop_token stop) { state_->AlertRolloverThread(stop); });
  {
    toolchains::MutexLock lock(&state_->AlertTimeDateMux);
    ASSERT_TRUE(state_->CurrentAlertfile.valid()) << "alerts must not wait for the owner";
    // Set before the clock moves: the next retry is due 3 seconds after the first attempt, so with
    // the clock still the thread cannot have tried again yet.
    state_->AlertFileUser = "nobody";
  }
  now_ = now_ + 10;  // past the retry pause, still the same day
  // Polls for up to about 5 seconds, as the thread looks for a due retry every 100 ms.
  for (int i = 0; i < 500 && owner() != 65534u; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(owner(), 65534u);
  EXPECT_EQ(NodeRootForTest::Mode(path), 0640u);
  EXPECT_EQ(CurrentPath(), path);
}

// Past midnight the thread switches to the new day's file; while the month
// directory is missing it logs and retries every 3 seconds.
TEST_F(AlertFilesTest, RolloverSwitchesAfterMidnightAndRetriesUntilTheDirectoryExists) {
  MakeDayFile("2024/Mar", "31", 0640);
  now_ = LocalSeconds(2024, 3, 31, 23, 59, 59);
  ASSERT_TRUE(state_->InitAlertFileTimes());
  state_->Threads.Start("alert-rollover",
                        [this](std::stop_token stop) { state_->AlertRolloverThread(stop); });
  // Long enough for several passes of the thread, none of which may switch before midnight.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(CurrentPath(), DayFile("2024/Mar", "31"));

  // One second past, because the thread compares with a strict greater-than and midnight itself
  // would not trigger the switch.
  now_ = LocalSeconds(2024, 4, 1, 0, 0, 1);
  const std::string failure =
      "TVTClusterState:AlertRolloverThread:error - Failed to create new alert file... Trying "
      "again..";
  for (int i = 0; i < 3000 && root_.Count(failure) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(root_.Count(failure), 1u);

  // The failed attempt left TimeTillMidnight at 1 April 00:00, so the pass after the pause tries
  // again and now finds a file to open.
  MakeDayFile("2024/Apr", "01", 0640);
  // The path names the new day from the first attempt on; the switch is
  // done once the next midnight moved on.
  const auto next_midnight = Clock::from_time_t(LocalSeconds(2024, 4, 2));
  // The thread holds this mutex through its 3-second pause, so a call may block until the pause
  // ends.
  const auto switched = [&] {
    toolchains::MutexLock lock(&state_->AlertTimeDateMux);
    return state_->TimeTillMidnight == next_midnight;
  };
  for (int i = 0; i < 3000 && !switched(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(CurrentPath(), DayFile("2024/Apr", "01"));
  // The line is logged before each attempt: once for the failed one and once for the one that
  // succeeds.
  EXPECT_EQ(root_.Count("TVTClusterState:AlertRolloverThread:info - Detected new day, rolling "
                        "over alerts file."),
            2u);
  toolchains::MutexLock lock(&state_->AlertTimeDateMux);
  EXPECT_EQ(state_->TimeTillMidnight, next_midnight);
}

}  // namespace
}  // namespace vt_cluster_state
