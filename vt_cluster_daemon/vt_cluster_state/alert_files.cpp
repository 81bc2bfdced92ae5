// The master's daily alert file: opening today's file at start
// (InitAlertFileTimes) and switching to the next day's file once the clock
// is past local midnight (AlertRolloverThread). Everything here runs under
// AlertTimeDateMux, which also serialises every append, so no append sees a
// half-switched file. Time comes from the state's Now (tests move it).
//
// A file created here gets mode 0640 and user and group tevra; one that
// exists keeps its mode and owner. The year and month directories belong
// to the manager and are never created here. The day's file is opened
// without following a symbolic link (one planted there fails the open) and
// its owner is changed on the open descriptor, never by path. A new file
// whose owner change fails is still used for alerts; the rollover thread
// retries the change every 3 seconds until it works, logging the first
// failure only.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>

#include "toolchains/file_tools/file_read.hpp"
#include "toolchains/file_tools/path_error.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {
namespace {

namespace ft = toolchains::file_tools;
using Clock = TVTClusterState::Clock;

constexpr std::string_view kTag = "TVTClusterState:AlertRolloverThread:";
constexpr int kAlertFileFlags = O_RDWR | O_APPEND | O_NOFOLLOW;
constexpr auto kOwnerRetryPause = std::chrono::seconds(3);
constexpr unsigned kAlertFileMode = 0640;
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm LocalTime(Clock::time_point now) {
  const std::time_t seconds = Clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return local;
}

// 00:00:00 local time of the day after `local`'s date.
Clock::time_point NextLocalMidnight(std::tm local) {
  local.tm_mday += 1;
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&local));
}

toolchains::Status Fail(std::string_view what) {
  return toolchains::Fail(fmt::format("{}error - {}", kTag, what));
}

}  // namespace

toolchains::Status TVTClusterState::InitAlertFileTimes() {
  toolchains::MutexLock lock(&AlertTimeDateMux);
  return AlertFileOpen();
}

toolchains::Status TVTClusterState::AlertFileOpen() {
  CurrentAlertfile = ft::UniqueFd();
  AlertFileOwnerPending = false;
  const std::tm local = LocalTime(Now());
  TevraAlertsPath = fmt::format("{}/{:04d}/{}/tevra-alerts-{:02d}.json", Paths.AlertsDir(),
                                local.tm_year + 1900, kMonths.at(local.tm_mon), local.tm_mday);
  const std::string& path = TevraAlertsPath;
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 || errno != ENOENT) {
    auto opened = ft::OpenFile(path, kAlertFileFlags);
    if (!opened) return Fail("Failed to open existing alert file... Trying again..");
    CurrentAlertfile = std::move(*opened);
  } else {
    // O_EXCL: a file or link that appeared since the lstat is not ours to
    // give away; the next attempt opens it as an existing file.
    auto created = ft::OpenFile(path, kAlertFileFlags | O_CREAT | O_EXCL, kAlertFileMode);
    if (!created) return Fail("Failed to create new alert file... Trying again..");
    // The creation mode passes through the umask; the file must be 0640.
    (void)::fchmod(created->get(), kAlertFileMode);
    CurrentAlertfile = std::move(*created);
    AlertFileOwnerPending = true;
    AlertFileOwnerFailureLogged = false;
    AlertFileOwnerRetryAt = Clock::time_point::min();
    AlertFileOwnerRetry();
  }
  TimeTillMidnight = NextLocalMidnight(local);
  return {};
}

void TVTClusterState::AlertFileOwnerRetry() {
  if (!AlertFileOwnerPending || !CurrentAlertfile.valid() || Now() < AlertFileOwnerRetryAt) return;
  AlertFileOwnerRetryAt = Now() + kOwnerRetryPause;
  auto ids = UserGroupIdsGet(AlertFileUser, AlertFileGroup);
  const toolchains::Status changed =
      ids ? ft::ChownFd(CurrentAlertfile.get(), *ids, TevraAlertsPath)
          : Fail("Failed to retrieve UID and GID for tevra user and group.");
  if (changed) {
    AlertFileOwnerPending = false;
    return;
  }
  if (!AlertFileOwnerFailureLogged) Log(0, changed.error().message());
  AlertFileOwnerFailureLogged = true;
}

void TVTClusterState::AlertRolloverThread(std::stop_token stop) {
  using namespace std::chrono_literals;
  while (!stop.stop_requested()) {
    {
      toolchains::MutexLock lock(&AlertTimeDateMux);
      if (Now() > TimeTillMidnight) {
        Log(0, fmt::format("{}info - Detected new day, rolling over alerts file.", kTag));
        CurrentAlertfile.Close();
        if (auto status = AlertFileOpen(); !status) {
          Log(0, status.error().message());
          // The pause holds the lock; appends wait for it to end.
          (void)SleepFor(stop, 3s);
          continue;
        }
      }
      AlertFileOwnerRetry();
    }
    (void)SleepFor(stop, 100ms);
  }
}

}  // namespace vt_cluster_state
