// The battery back end: a headless watcher window registered for the line-status and
// percentage power settings, and readings of the system power status.
#include "hal/Hal.h"
#include "hal/HalImpl.h"
#include "platform/win/kernel32.h"
#include "platform/win/kernel32_power.h"
#include "platform/win/user32.h"

namespace hal_impl {
namespace {

HWND sBatteryWindow = nullptr;
HPOWERNOTIFY sPowerHandle = nullptr;
HPOWERNOTIFY sCapacityHandle = nullptr;

constexpr char16_t kClassName[] = u"HalvaneBatteryClass";

LRESULT BatteryWindowProc(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam) {
  if (aMessage == WM_POWERBROADCAST && aWParam == PBT_POWERSETTINGCHANGE) {
    hal::BatteryInformation info;
    hal_impl::GetCurrentBatteryInformation(&info);
    hal::NotifyBatteryChange(info);
    return TRUE;
  }
  return DefWindowProcW(aWindow, aMessage, aWParam, aLParam);
}

}  // namespace

void EnableBatteryNotifications() {
  if (!sBatteryWindow) {
    HINSTANCE instance = reinterpret_cast<HINSTANCE>(GetModuleHandleW(nullptr));
    WNDCLASSEXW existing = {};
    existing.cbSize = sizeof(existing);
    if (!GetClassInfoExW(instance, kClassName, &existing)) {
      WNDCLASSEXW windowClass = {};
      windowClass.cbSize = sizeof(windowClass);
      windowClass.lpfnWndProc = BatteryWindowProc;
      windowClass.hInstance = instance;
      windowClass.lpszClassName = kClassName;
      // A failed registration shows in the window creation below.
      (void)RegisterClassExW(&windowClass);
    }
    sBatteryWindow = CreateWindowExW(0, kClassName, u"Battery Watcher", 0, 0, 0, 0, 0, nullptr,
                                     nullptr, instance, nullptr);
    if (!sBatteryWindow) return;
  }
  // A second enable (the only observer added again) keeps the registrations it has: registering
  // anew would lose the handles of the first pair, which then could never be unregistered.
  if (!sPowerHandle) {
    sPowerHandle = RegisterPowerSettingNotification(sBatteryWindow, &GUID_ACDC_POWER_SOURCE,
                                                    DEVICE_NOTIFY_WINDOW_HANDLE);
  }
  if (!sCapacityHandle) {
    sCapacityHandle = RegisterPowerSettingNotification(
        sBatteryWindow, &GUID_BATTERY_PERCENTAGE_REMAINING, DEVICE_NOTIFY_WINDOW_HANDLE);
  }
}

void DisableBatteryNotifications() {
  if (sPowerHandle) {
    (void)UnregisterPowerSettingNotification(sPowerHandle);  // nothing to do when it fails
    sPowerHandle = nullptr;
  }
  if (sCapacityHandle) {
    (void)UnregisterPowerSettingNotification(sCapacityHandle);
    sCapacityHandle = nullptr;
  }
  if (sBatteryWindow) {
    (void)DestroyWindow(sBatteryWindow);
    sBatteryWindow = nullptr;
  }
}

void GetCurrentBatteryInformation(hal::BatteryInformation* aInfo) {
  SYSTEM_POWER_STATUS status;
  if (!GetSystemPowerStatus(&status)) {
    aInfo->charging() = true;
    aInfo->chargeLevel() = 1.0;
    aInfo->secondsRemaining() = 0;
    return;
  }
  aInfo->chargeLevel() =
      status.BatteryLifePercent == 255 ? 1.0 : status.BatteryLifePercent / 100.0;
  aInfo->charging() = status.ACLineStatus != 0;
  if (!aInfo->charging()) {
    aInfo->secondsRemaining() =
        status.BatteryLifeTime == 0xFFFFFFFFu ? -1.0 : double(status.BatteryLifeTime);
  } else if (aInfo->chargeLevel() == 1.0) {
    aInfo->secondsRemaining() = 0;
  } else {
    aInfo->secondsRemaining() =
        status.BatteryFullLifeTime == 0xFFFFFFFFu ? -1.0 : double(status.BatteryFullLifeTime);
  }
}

}  // namespace hal_impl
