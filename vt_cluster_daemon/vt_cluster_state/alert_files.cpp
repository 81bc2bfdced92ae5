// The master's daily alert file: opening today's file at start
// (InitAlertFileTimes) and switching to the next day's file once the clock
// is past local midnight (AlertRolloverThread). Everything here runs under
// AlertTimeDateMux, which also serialises every append, so no append sees a
// half-switched file. Time comes from the state's Now (tests move it).
//
// A file created here gets mode 0640 and user and group tevra; one that
// exists keeps its mode and owner. The year and month directories belong
// to the manager and are never created here.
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
constexpr int kAlertFileFlags = O_RDWR | O_CREAT | O_APPEND;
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
  const std::tm local = LocalTime(Now());
  TevraAlertsPath = fmt::format("{}/{:04d}/{}/tevra-alerts-{:02d}.json", Paths.AlertsDir(),
                                local.tm_year + 1900, kMonths.at(local.tm_mon), local.tm_mday);
  const std::string& path = TevraAlertsPath;
  if (ft::FileExists(path)) {
    auto opened = ft::OpenFile(path, kAlertFileFlags, kAlertFileMode);
    if (!opened) return Fail("Failed to open existing alert file... Trying again..");
    CurrentAlertfile = std::move(*opened);
  } else {
    auto created = ft::OpenFile(path, kAlertFileFlags, kAlertFileMode);
    if (!created) return Fail("Failed to create new alert file... Trying again..");
    // The creation mode passes through the umask; the file must be 0640.
    (void)::fchmod(created->get(), kAlertFileMode);
    created->Close();
    auto ids = UserGroupIdsGet("tevra", "tevra");
    if (!ids) return Fail("Failed to retrieve UID and GID for tevra user and group.");
    int rc = 0;
    do {
      rc = ::chown(path.c_str(), ids->Uid, ids->Gid);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return ft::PathError("chown", path, errno);
    auto reopened = ft::OpenFile(path, kAlertFileFlags, kAlertFileMode);
    if (!reopened) return Fail("Failed to reopen new alert file... Trying again..");
    CurrentAlertfile = std::move(*reopened);
  }
  TimeTillMidnight = NextLocalMidnight(local);
  return {};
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
    }
    (void)SleepFor(stop, 100ms);
  }
}

}  // namespace vt_cluster_state
