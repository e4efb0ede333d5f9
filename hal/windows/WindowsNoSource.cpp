// Features without a Windows source: vibration does nothing, and network information has a
// fixed answer that never changes.
#include "hal/Hal.h"
#include "hal/HalImpl.h"

namespace hal_impl {

void Vibrate(const std::vector<uint32_t>&, const hal::WindowIdChain&) {}
void CancelVibrate(const hal::WindowIdChain&) {}

void EnableNetworkNotifications() {}
void DisableNetworkNotifications() {}

void GetCurrentNetworkInformation(hal::NetworkInformation* aInfo) {
  aInfo->isWifi() = false;
  aInfo->connectionType() = 5;
  aInfo->extraValue() = 0;
}

}  // namespace hal_impl
