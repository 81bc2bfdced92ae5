// Lock state of one agent's inventory component on the master, and the
// check cycle's decision for it.
//
// A component is "Locked" from the moment a check for it is queued until
// the row writer finishes a transfer of its table (stored, acknowledged or
// failed), which makes it "Unlocked" with LockedTime unchanged. An unlocked
// component is checked again once `recheck_after` has passed since
// LockedTime. A "Locked" state older than `lock_deadline` counts as lost
// (the answer never came, the worker's read failed, the agent is served
// nowhere) and is checked again. Rows of the component's table still
// gathering in the row writer always hold the check back.
// Plain values and a pure function; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vt_cluster_state {

inline constexpr std::string_view kTableLocked = "Locked";
inline constexpr std::string_view kTableUnlocked = "Unlocked";

struct TVTDBTableLockState {
  std::string LockState;                             // kTableLocked or kTableUnlocked
  std::chrono::system_clock::time_point LockedTime;  // when the last check was queued
  bool operator==(const TVTDBTableLockState&) const = default;
};

enum class TVTTableCheck {
  kSkipWaiting,      // rows of the table are gathering in the row writer
  kSkipLocked,       // a check is out and its deadline has not passed
  kSkipRecent,       // unlocked, last check queued within recheck_after
  kSendFirst,        // no state yet
  kSendUnlocked,     // unlocked and due
  kSendLockExpired,  // locked past the deadline: the answer is taken as lost
};

struct TVTTableCheckPeriods {
  std::chrono::milliseconds recheck_after;
  std::chrono::milliseconds lock_deadline;
};

[[nodiscard]] TVTTableCheck DecideTableCheck(const std::optional<TVTDBTableLockState>& state,
                                             std::chrono::system_clock::time_point now,
                                             bool rows_gathering,
                                             const TVTTableCheckPeriods& periods);

[[nodiscard]] constexpr bool CheckSends(TVTTableCheck decision) {
  return decision == TVTTableCheck::kSendFirst || decision == TVTTableCheck::kSendUnlocked ||
         decision == TVTTableCheck::kSendLockExpired;
}

}  // namespace vt_cluster_state
