// The hardware abstraction layer: the one front through which the engine reaches vibration,
// battery and network status, wake locks, motion sensors, screen-orientation locks, process
// priorities and CPU core classes. Every process calls it the same way; a web-content process
// forwards requests to the parent over PHal, every other process runs the back end in place.
// Main thread only (GetCpuCoreClasses excepted); observers are notified on the main thread.
//
//   hal::AddBatteryObserver(this);      // the first observer starts the battery source
//   hal::BatteryInformation info;
//   hal::GetCurrentBatteryInformation(&info);
#ifndef HAL_HAL_H_
#define HAL_HAL_H_

#include <stdint.h>

#include <optional>
#include <vector>

#include "ipc/generated/HalTypes.h"
#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/tasks/HlvPromise.h"

namespace hal {

// Process priorities, as the process priority manager ranks them.
enum ProcessPriority : int32_t {
  PROCESS_PRIORITY_UNKNOWN = -1,
  PROCESS_PRIORITY_BACKGROUND = 0,
  PROCESS_PRIORITY_BACKGROUND_PERCEIVABLE = 1,
  PROCESS_PRIORITY_FOREGROUND_KEYBOARD = 2,
  PROCESS_PRIORITY_PREALLOC = 3,
  PROCESS_PRIORITY_FOREGROUND = 4,
  PROCESS_PRIORITY_FOREGROUND_HIGH = 5,
  PROCESS_PRIORITY_PARENT_PROCESS = 6,
};

// "BACKGROUND" ... "PARENT_PROCESS", "UNKNOWN" for -1, "???" for anything else.
const char* ProcessPriorityName(int32_t aPriority);

// Screen-orientation bits of a lock request.
constexpr uint32_t kOrientationPortraitPrimary = 1;
constexpr uint32_t kOrientationPortraitSecondary = 2;
constexpr uint32_t kOrientationLandscapePrimary = 4;
constexpr uint32_t kOrientationLandscapeSecondary = 8;
constexpr uint32_t kOrientationDefault = 16;  // alone: the screen's natural orientation
constexpr uint32_t kSensorTypeCount = 8;

// The CPU sets counted and three masks by CPU-set position.
struct CpuCoreClasses {
  uint64_t mTotalNumCores = 0;
  uint64_t mLittle = 0;
  uint64_t mMedium = 0;
  uint64_t mBig = 0;
  bool operator==(const CpuCoreClasses&) const = default;
};

// The window a vibration is asked for: its id, the ids of the windows a request travelled
// through, and the window itself (its bqISupports; null when there is none).
class WindowIdChain {
 public:
  static constexpr uint64_t kNoWindow = 0xFFFFFFFFFFFFFFFFull;
  explicit WindowIdChain(bqISupports* aWindow);
  WindowIdChain(const std::vector<uint64_t>& aIds, bqISupports* aWindow);
  const std::vector<uint64_t>& Ids() const { return mIds; }
  bqISupports* Window() const { return mWindow.get(); }
  // More than one id: the request came through IPC.
  bool HasTravelled() const { return mIds.size() > 1; }

 private:
  std::vector<uint64_t> mIds;
  bqCOMPtr<bqISupports> mWindow;
};

class BatteryObserver {
 public:
  virtual ~BatteryObserver() = default;
  virtual void Notify(const BatteryInformation& aInfo) = 0;
};
class NetworkObserver {
 public:
  virtual ~NetworkObserver() = default;
  virtual void Notify(const NetworkInformation& aInfo) = 0;
};
class SensorObserver {
 public:
  virtual ~SensorObserver() = default;
  virtual void Notify(const SensorData& aData) = 0;
};
class WakeLockObserver {
 public:
  virtual ~WakeLockObserver() = default;
  virtual void Notify(const WakeLockInformation& aInfo) = 0;
};

void Vibrate(const std::vector<uint32_t>& aPattern, bqISupports* aWindow);
void Vibrate(const std::vector<uint32_t>& aPattern, const WindowIdChain& aChain);
void CancelVibrate(bqISupports* aWindow);
void CancelVibrate(const WindowIdChain& aChain);

void AddBatteryObserver(BatteryObserver* aObserver);
void RemoveBatteryObserver(BatteryObserver* aObserver);
void GetCurrentBatteryInformation(BatteryInformation* aInfo);
void NotifyBatteryChange(const BatteryInformation& aInfo);

void AddNetworkObserver(NetworkObserver* aObserver);
void RemoveNetworkObserver(NetworkObserver* aObserver);
void GetCurrentNetworkInformation(NetworkInformation* aInfo);
void NotifyNetworkChange(const NetworkInformation& aInfo);

void AddWakeLockObserver(WakeLockObserver* aObserver);
void RemoveWakeLockObserver(WakeLockObserver* aObserver);
void NotifyWakeLockChange(const WakeLockInformation& aInfo);
void ModifyWakeLock(const bqAString& aTopic, WakeLockControl aLockAdjust,
                    WakeLockControl aHiddenAdjust);
void GetWakeLockInfo(const bqAString& aTopic, WakeLockInformation* aInfo);

// aSensor is 0 to 7.
void AddSensorObserver(SensorType aSensor, SensorObserver* aObserver);
void RemoveSensorObserver(SensorType aSensor, SensorObserver* aObserver);
void NotifySensorChange(const SensorData& aData);

// Resolves with true or rejects with a bqresult; null in a content process whose PHal child is
// gone.
RefPtr<halvane::GenericPromise> LockScreenOrientation(uint32_t aOrientation);
void UnlockScreenOrientation();

// Only the parent process may set priorities; a content process stops.
void SetProcessPriority(int aPid, ProcessPriority aPriority);

// Computed once per process; any thread.
std::optional<CpuCoreClasses> GetCpuCoreClasses();

// A performance-hint session; there are none on Windows, so always empty.
struct PerformanceHintSession {};
std::optional<PerformanceHintSession> OpenThreadPerformanceHint(
    const std::vector<void*>& aThreads, int64_t aTargetWorkDurationNs);

// Start and end of the layer in this process.
void InitHal();
void ShutdownHal();

namespace detail {
// Whether every observer list holds each observer once and no broadcast is left half-done
// (tests and fuzzing).
bool ObserverListsAreSoundForTesting();
}  // namespace detail

}  // namespace hal

#endif  // HAL_HAL_H_
