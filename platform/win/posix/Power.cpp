// The power status over the power supplies of sysfs, the power-setting watcher that posts
// WM_POWERBROADCAST to headless windows, and process priority classes over nice values.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <dirent.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/kernel32_power.h"
#include "platform/win/posix/ProcShared.h"
#include "platform/win/user32.h"

extern "C" {
// Callers are matched by the content of these values, not by their address, so a copy of the GUID
// works as well.
const GUID GUID_ACDC_POWER_SOURCE = {
    0x5D3E9A59, 0xE9D5, 0x4B00, {0xA6, 0xBD, 0xFF, 0x34, 0xFF, 0x51, 0x65, 0x48}};
const GUID GUID_BATTERY_PERCENTAGE_REMAINING = {
    0xA7AD8041, 0xB45A, 0x4CAE, {0x87, 0xA3, 0xEE, 0xCB, 0xB4, 0x68, 0xA9, 0xE1}};
}

namespace {

using winpal::proc::SetError;

// An empty or blank file counts as a failure, so a true result comes with text. On failure aOut
// may still have been changed.
bool ReadValue(const std::string& aPath, std::string& aOut) {
  if (!winpal::proc::ReadWholeFile(aPath.c_str(), aOut)) return false;
  while (!aOut.empty() && (aOut.back() == '\n' || aOut.back() == ' ')) aOut.pop_back();
  return !aOut.empty();
}

// The whole text must be a number: "95" is accepted, "95%" is not, and a value too large for long
// long fails through errno. On failure aValue keeps what the caller put there, on which the -1
// defaults of BatteryReading rely.
bool ReadNumber(const std::string& aPath, long long* aValue) {
  std::string text;
  if (!ReadValue(aPath, text)) return false;
  char* end;
  errno = 0;
  long long value = strtoll(text.c_str(), &end, 10);
  if (errno || *end) return false;
  *aValue = value;
  return true;
}

struct BatteryReading {
  long long mCapacity = -1;  // percent
  std::string mStatus;       // "Charging", "Discharging", "Full", "Not charging", "Unknown"
  long long mNow = -1;       // energy (uWh) or charge (uAh)
  long long mFull = -1;
  long long mRate = -1;  // power (uW) or current (uA), matching mNow's unit
};

// Reads the power supplies into a SYSTEM_POWER_STATUS.
SYSTEM_POWER_STATUS ReadPowerStatus() {
  // Without a battery this is returned as it stands, apart from the line status, so the flag 128
  // goes out only when no battery was counted.
  SYSTEM_POWER_STATUS status = {AC_LINE_UNKNOWN, 128, BATTERY_PERCENTAGE_UNKNOWN, 0,
                                BATTERY_LIFE_UNKNOWN, BATTERY_LIFE_UNKNOWN};
  std::string root = winpal::GetPowerSupplyRoot();
  std::vector<std::string> names;
  if (DIR* dir = opendir(root.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    closedir(dir);
  }
  bool hasLine = false, lineOnline = false;
  std::vector<BatteryReading> batteries;
  for (const std::string& name : names) {
    std::string base = root + "/" + name;
    std::string type;
    // An entry whose type cannot be read is skipped, and the others still count.
    if (!ReadValue(base + "/type", type)) continue;
    if (type == "Mains" || type == "USB") {
      long long online = 0;
      if (!ReadNumber(base + "/online", &online)) continue;
      hasLine = true;
      // One supply online is enough, however many others are offline.
      lineOnline |= online == 1;
    } else if (type == "Battery") {
      // Starts at 1 so that a battery without this file counts as present; only an explicit 0
      // leaves it out.
      long long present = 1;
      if (ReadNumber(base + "/present", &present) && present == 0) continue;
      BatteryReading battery;
      (void)ReadNumber(base + "/capacity", &battery.mCapacity);
      (void)ReadValue(base + "/status", battery.mStatus);
      // Energy and charge values are not mixed within one battery: the charge files are tried only
      // when energy_now cannot be read.
      if (ReadNumber(base + "/energy_now", &battery.mNow)) {
        (void)ReadNumber(base + "/energy_full", &battery.mFull);
        (void)ReadNumber(base + "/power_now", &battery.mRate);
      } else if (ReadNumber(base + "/charge_now", &battery.mNow)) {
        (void)ReadNumber(base + "/charge_full", &battery.mFull);
        (void)ReadNumber(base + "/current_now", &battery.mRate);
      }
      batteries.push_back(battery);
    }
  }
  if (hasLine) status.ACLineStatus = lineOnline ? AC_LINE_ONLINE : AC_LINE_OFFLINE;
  if (batteries.empty()) return status;

  long long capacity = 0, capacities = 0, now = 0, full = 0, rate = 0;
  bool timesKnown = true, charging = false, discharging = false;
  for (const BatteryReading& battery : batteries) {
    if (battery.mCapacity >= 0) {
      capacity += battery.mCapacity;
      ++capacities;
    }
    charging |= battery.mStatus == "Charging";
    discharging |= battery.mStatus == "Discharging";
    // One battery with a missing value, or a rate that is not positive, makes both times unknown.
    // That also keeps the -1 defaults in the sums from being used and rules out a division by zero
    // below.
    if (battery.mNow < 0 || battery.mFull <= 0 || battery.mRate <= 0) timesKnown = false;
    now += battery.mNow;
    full += battery.mFull;
    rate += battery.mRate;
  }
  // Without a readable line supply the state is inferred from the batteries, and one discharging
  // battery outweighs a charging one. If none does either, the line status stays unknown.
  if (!hasLine && (charging || discharging)) {
    status.ACLineStatus = discharging ? AC_LINE_OFFLINE : AC_LINE_ONLINE;
  }
  status.BatteryFlag = 0;
  if (capacities) {
    // Each battery weighs the same whatever its size: 100 and 30 give 130 / 2 = 65.
    long long percent = capacity / capacities;
    if (percent > 100) percent = 100;
    status.BatteryLifePercent = static_cast<BYTE>(percent);
    // The limits are strict, so 33 to 66 sets no bit. A value of 3 sets both lower bits, 2 + 4 =
    // 6.
    if (percent > 66) status.BatteryFlag |= 1;
    if (percent < 33) status.BatteryFlag |= 2;
    if (percent < 5) status.BatteryFlag |= 4;
  } else {
    // All bits are set already, so the charging bit added below changes nothing.
    status.BatteryFlag = 255;
  }
  if (charging) status.BatteryFlag |= 8;
  if (timesKnown) {
    // Hours of the rate's unit: energy over power (or charge over current) times 3600.
    if (discharging) status.BatteryLifeTime = static_cast<DWORD>(now * 3600 / rate);
    status.BatteryFullLifeTime = static_cast<DWORD>(full * 3600 / rate);
  }
  return status;
}

// ---- The watcher ----

struct Registration {
  HWND mWindow;
  bool mLineStatus;  // GUID_ACDC_POWER_SOURCE, else GUID_BATTERY_PERCENTAGE_REMAINING
  BYTE mLast;
};

// One thread polls for all registrations and runs only while there are some. mLock guards the map
// and mRunning, and is released while files are read or messages are posted.
class PowerWatcher {
 public:
  static PowerWatcher& Get() {
    static PowerWatcher* sWatcher = new PowerWatcher();  // lives for the process
    return *sWatcher;
  }

  HPOWERNOTIFY Add(HWND aWindow, bool aLineStatus) {
    // Read before the lock is taken, because it goes through files. The value becomes mLast, so a
    // message is posted only for a later difference from it.
    SYSTEM_POWER_STATUS status = ReadPowerStatus();
    std::thread finished;
    std::unique_lock<std::mutex> lock(mLock);
    // Counts from 1, so the handle made from it differs from the null that means failure.
    uintptr_t id = ++mNextId;
    mRegistrations[id] = {aWindow, aLineStatus,
                          aLineStatus ? status.ACLineStatus : status.BatteryLifePercent};
    if (!mRunning) {
      // A thread that was told to stop is joined before a new one starts.
      finished = std::move(mThread);
      mRunning = true;
      lock.unlock();
      if (finished.joinable()) finished.join();
      lock.lock();
      mThread = std::thread([this] { Run(); });
    }
    return reinterpret_cast<HPOWERNOTIFY>(id);
  }

  bool Remove(HPOWERNOTIFY aHandle) {
    std::thread finished;
    {
      std::lock_guard<std::mutex> lock(mLock);
      // Ids are not handed out again, so removing the same handle twice fails the second time.
      if (!mRegistrations.erase(reinterpret_cast<uintptr_t>(aHandle))) return false;
      if (mRegistrations.empty()) {
        mRunning = false;
        // Ends the wait in Run at once, instead of after the rest of the poll interval.
        mWake.notify_all();
        finished = std::move(mThread);
      }
    }
    // Joined without mLock, because Run has to take the lock again before it can see mRunning and
    // return. Joining inside the block above would deadlock.
    if (finished.joinable()) finished.join();
    return true;
  }

  UINT Count() {
    std::lock_guard<std::mutex> lock(mLock);
    return static_cast<UINT>(mRegistrations.size());
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mLock);
    while (mRunning) {
      // Read anew in each round, so a changed interval takes effect after the current wait.
      uint32_t interval = winpal::GetPowerPollInterval();
      // The predicate covers spurious wakeups and a stop requested before the wait began.
      mWake.wait_for(lock, std::chrono::milliseconds(interval), [this] { return !mRunning; });
      if (!mRunning) break;
      lock.unlock();
      SYSTEM_POWER_STATUS status = ReadPowerStatus();
      lock.lock();
      // Windows are collected under the lock and posted to after it is released, so posting does
      // not hold up Add or Remove.
      std::vector<HWND> targets;
      for (auto& [id, registration] : mRegistrations) {
        BYTE value = registration.mLineStatus ? status.ACLineStatus : status.BatteryLifePercent;
        // Compared for each registration: a fall from 80 to 79 percent posts once to each window
        // watching the percentage and nothing to those watching the line.
        if (value == registration.mLast) continue;
        registration.mLast = value;
        targets.push_back(registration.mWindow);
      }
      lock.unlock();
      for (HWND window : targets) {
        // A window destroyed meanwhile makes the post fail; nothing else is to be done then.
        (void)PostMessageW(window, WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE, 0);
      }
      lock.lock();
    }
  }

  std::mutex mLock;
  std::condition_variable mWake;
  std::map<uintptr_t, Registration> mRegistrations;
  uintptr_t mNextId = 0;
  bool mRunning = false;
  std::thread mThread;
};

// Nice values of the priority classes, from the lowest priority to the highest.
struct PriorityClassNice {
  DWORD mClass;
  int mNice;
};
// GetPriorityClass takes the first entry whose nice value is not above the process's own, so the
// nice values must stay in falling order.
constexpr PriorityClassNice kPriorityClasses[] = {
    {IDLE_PRIORITY_CLASS, 19},   {BELOW_NORMAL_PRIORITY_CLASS, 10},
    {NORMAL_PRIORITY_CLASS, 0},  {ABOVE_NORMAL_PRIORITY_CLASS, -5},
    {HIGH_PRIORITY_CLASS, -10},  {REALTIME_PRIORITY_CLASS, -20},
};

// The current process is handled apart and cannot fail. For other handles the result and any last
// error are left to PidOfProcessHandle.
bool ProcessPid(HANDLE aProcess, pid_t* aPid) {
  if (winpal::proc::IsCurrentProcess(aProcess)) {
    *aPid = getpid();
    return true;
  }
  return winpal::proc::PidOfProcessHandle(aProcess, aPid);
}

}  // namespace

extern "C" {

BOOL GetSystemPowerStatus(LPSYSTEM_POWER_STATUS aStatus) {
  if (winpal::FailIfInjected("GetSystemPowerStatus")) return FALSE;
  if (!aStatus) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *aStatus = ReadPowerStatus();
  return TRUE;
}

HPOWERNOTIFY RegisterPowerSettingNotification(HANDLE aRecipient, const GUID* aPowerSettingGuid,
                                              DWORD aFlags) {
  if (winpal::FailIfInjected("RegisterPowerSettingNotification")) return nullptr;
  // The recipient is taken as a window, so no other flag value is accepted.
  if (!aPowerSettingGuid || aFlags != DEVICE_NOTIFY_WINDOW_HANDLE) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The bytes can be compared directly because a GUID has no padding: 4 + 2 + 2 + 8 = 16.
  bool line = memcmp(aPowerSettingGuid, &GUID_ACDC_POWER_SOURCE, sizeof(GUID)) == 0;
  bool percentage =
      memcmp(aPowerSettingGuid, &GUID_BATTERY_PERCENTAGE_REMAINING, sizeof(GUID)) == 0;
  if (!line && !percentage) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HWND window = static_cast<HWND>(aRecipient);
  if (!window || !IsWindow(window)) {
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return PowerWatcher::Get().Add(window, line);
}

BOOL UnregisterPowerSettingNotification(HPOWERNOTIFY aHandle) {
  if (!aHandle || !PowerWatcher::Get().Remove(aHandle)) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

UINT GetPowerSettingRegistrationCountForTesting() { return PowerWatcher::Get().Count(); }

BOOL SetPriorityClass(HANDLE aProcess, DWORD aPriorityClass) {
  if (winpal::FailIfInjected("SetPriorityClass")) return FALSE;
  int nice = 0;
  bool known = false;
  for (const PriorityClassNice& entry : kPriorityClasses) {
    if (entry.mClass == aPriorityClass) {
      nice = entry.mNice;
      known = true;
    }
  }
  if (!known) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  pid_t pid;
  if (!ProcessPid(aProcess, &pid)) return FALSE;
  // Lowering a nice value, as from 10 back to 0, can need a privilege that the process lacks. Such
  // a refusal is reported as ERROR_ACCESS_DENIED, and a process that is gone as
  // ERROR_INVALID_HANDLE.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice) != 0) {
    SetError(errno == ESRCH ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

DWORD GetPriorityClass(HANDLE aProcess) {
  pid_t pid;
  if (!ProcessPid(aProcess, &pid)) return 0;
  // -1 is also a valid nice value, so errno is cleared first and alone tells a failure from a
  // result.
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  if (nice == -1 && errno) {
    SetError(ERROR_INVALID_HANDLE);
    return 0;
  }
  DWORD result = REALTIME_PRIORITY_CLASS;
  for (const PriorityClassNice& entry : kPriorityClasses) {
    // Values between two entries go to the next class down the table: 5 is below 19 and 10 but not
    // below 0, so it gives NORMAL_PRIORITY_CLASS, and -7 gives HIGH_PRIORITY_CLASS.
    if (nice >= entry.mNice) {
      result = entry.mClass;
      break;
    }
  }
  return result;
}

}  // extern "C"
