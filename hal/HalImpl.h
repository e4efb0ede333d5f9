// The back-end hooks the front calls in a process that does the work itself (every process but
// a web-content one). On this platform they are the Windows back ends of hal/windows/.
#ifndef HAL_HALIMPL_H_
#define HAL_HALIMPL_H_

#include <stdint.h>

#include <optional>
#include <vector>

#include "hal/Hal.h"

namespace hal_impl {

void Vibrate(const std::vector<uint32_t>& aPattern, const hal::WindowIdChain& aChain);
void CancelVibrate(const hal::WindowIdChain& aChain);

void EnableBatteryNotifications();
void DisableBatteryNotifications();
void GetCurrentBatteryInformation(hal::BatteryInformation* aInfo);

void EnableNetworkNotifications();
void DisableNetworkNotifications();
void GetCurrentNetworkInformation(hal::NetworkInformation* aInfo);

void EnableSensorNotifications(hal::SensorType aSensor);
void DisableSensorNotifications(hal::SensorType aSensor);

RefPtr<halvane::GenericPromise> LockScreenOrientation(uint32_t aOrientation);
void UnlockScreenOrientation();

void SetProcessPriority(int aPid, hal::ProcessPriority aPriority);

std::optional<hal::CpuCoreClasses> GetCpuCoreClasses();

}  // namespace hal_impl

#endif  // HAL_HALIMPL_H_
