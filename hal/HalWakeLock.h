// The wake-lock count of this process: per topic and per process, with a notification whenever
// a topic's overall state changes. Runs in every process that does not forward to the parent.
#ifndef HAL_HALWAKELOCK_H_
#define HAL_HALWAKELOCK_H_

#include <stdint.h>

#include "hal/Hal.h"

namespace hal {

enum WakeLockState : uint32_t {
  WAKE_LOCK_STATE_UNLOCKED = 0,
  WAKE_LOCK_STATE_HIDDEN = 1,  // every lock hidden
  WAKE_LOCK_STATE_VISIBLE = 2,
};

// The state of (locks, hidden locks).
WakeLockState ComputeWakeLockState(int aNumLocks, int aNumHidden);

}  // namespace hal

namespace hal_impl {

// aProcessId is 0 for this process's own locks, else the content process's child id.
void ModifyWakeLockForProcess(const bqAString& aTopic, hal::WakeLockControl aLockAdjust,
                              hal::WakeLockControl aHiddenAdjust, uint64_t aProcessId);
void GetWakeLockInfo(const bqAString& aTopic, hal::WakeLockInformation* aInfo);
void EnableWakeLockNotifications();
void DisableWakeLockNotifications();
// The lock table and its two observer-service topics ("kelcom-shutdown",
// "ipc:content-shutdown").
void InitWakeLocks();

namespace detail {
// Back to a process that never started the bookkeeping (tests only).
void ResetWakeLocksForTesting();
}  // namespace detail

}  // namespace hal_impl

#endif  // HAL_HALWAKELOCK_H_
