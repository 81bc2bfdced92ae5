/*
 * Picks the check decision from the lock state and its age, with gathering rows tested first so
 * that they win even over an expired lock.
 */
#include "vt_cluster_daemon/vt_cluster_state/table_lock.hpp"

namespace vt_cluster_state {

TVTTableCheck DecideTableCheck(const std::optional<TVTDBTableLockState>& state,
                               std::chrono::system_clock::time_point now, bool rows_gathering,
                               const TVTTableCheckPeriods& periods) {
  if (rows_gathering) return TVTTableCheck::kSkipWaiting;
  if (!state.has_value()) return TVTTableCheck::kSendFirst;
  const auto age = now - state->LockedTime;
  if (state->LockState == kTableLocked) {
    // Both limits are strict: with a deadline of 300 s, an age of exactly 300 s still skips.
    return age > periods.lock_deadline ? TVTTableCheck::kSendLockExpired
                                       : TVTTableCheck::kSkipLocked;
  }
  return age > periods.recheck_after ? TVTTableCheck::kSendUnlocked : TVTTableCheck::kSkipRecent;
}

}  // namespace vt_cluster_state
