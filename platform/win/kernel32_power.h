// kernel32's power status, read from the power supplies of sysfs.
#ifndef PLATFORM_WIN_KERNEL32_POWER_H_
#define PLATFORM_WIN_KERNEL32_POWER_H_

#include "platform/win/wintypes.h"

extern "C" {

#define AC_LINE_OFFLINE 0
#define AC_LINE_ONLINE 1
#define AC_LINE_UNKNOWN 255
#define BATTERY_PERCENTAGE_UNKNOWN 255
#define BATTERY_LIFE_UNKNOWN 0xFFFFFFFFu

struct SYSTEM_POWER_STATUS {
  BYTE ACLineStatus;
  BYTE BatteryFlag;
  BYTE BatteryLifePercent;
  BYTE SystemStatusFlag;
  DWORD BatteryLifeTime;
  DWORD BatteryFullLifeTime;
};
typedef SYSTEM_POWER_STATUS* LPSYSTEM_POWER_STATUS;

// The power supplies under the host's power-supply directory (HostSettings): ACLineStatus 1 when
// a "Mains" or "USB" supply is online, 0 when one exists and none is online, 255 without one;
// BatteryLifePercent the mean "capacity" of the "Battery" supplies (255 and BatteryFlag 128 when
// there is none); BatteryLifeTime (discharging) and BatteryFullLifeTime (charging) in seconds
// when the kernel reports energy (or charge) and power (or current), else BATTERY_LIFE_UNKNOWN.
// Fails with ERROR_INVALID_PARAMETER for a null record; a missing directory reads as a machine
// without supplies.
BOOL GetSystemPowerStatus(LPSYSTEM_POWER_STATUS aStatus);

}  // extern "C"

#endif  // PLATFORM_WIN_KERNEL32_POWER_H_
