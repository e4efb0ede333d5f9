// The sandbox path of the hardware abstraction layer: in a web-content process every request
// travels to the parent over PHal; the parent's actor runs it through the parent's own layer and
// observes on the content process's behalf.
#ifndef HAL_SANDBOX_HALSANDBOX_H_
#define HAL_SANDBOX_HALSANDBOX_H_

#include <stdint.h>

#include <vector>

#include "hal/Hal.h"
#include "ipc/generated/PHalChild.h"
#include "ipc/generated/PHalParent.h"

namespace halvane::hal_sandbox {

// Set once the content process's PHal child is destroyed; every sandbox path is then a no-op.
bool IsHalChildDestroyed();

void Vibrate(const std::vector<uint32_t>& aPattern, const hal::WindowIdChain& aChain);
void CancelVibrate(const hal::WindowIdChain& aChain);
void EnableBatteryNotifications();
void DisableBatteryNotifications();
void GetCurrentBatteryInformation(hal::BatteryInformation* aInfo);
void EnableNetworkNotifications();
void DisableNetworkNotifications();
void GetCurrentNetworkInformation(hal::NetworkInformation* aInfo);
void EnableWakeLockNotifications();
void DisableWakeLockNotifications();
void ModifyWakeLock(const bqAString& aTopic, hal::WakeLockControl aLockAdjust,
                    hal::WakeLockControl aHiddenAdjust);
void GetWakeLockInfo(const bqAString& aTopic, hal::WakeLockInformation* aInfo);
void EnableSensorNotifications(hal::SensorType aSensor);
void DisableSensorNotifications(hal::SensorType aSensor);
RefPtr<GenericPromise> LockScreenOrientation(uint32_t aOrientation);
void UnlockScreenOrientation();

// Content side: forwards the parent's notifications into this process's layer.
class HalChildActor : public PHalChild {
 public:
  IPCResult RecvNotifyBatteryChange(const hal::BatteryInformation& aInfo) override;
  IPCResult RecvNotifyNetworkChange(const hal::NetworkInformation& aInfo) override;
  IPCResult RecvNotifyWakeLockChange(const hal::WakeLockInformation& aInfo) override;
  IPCResult RecvNotifySensorChange(const hal::SensorData& aData) override;
  void ActorDestroy(ipc::DestroyReason aReason) override;
};

// Parent side: runs a content process's requests through the parent's layer. aChildId is the
// content process's child id, under which its wake locks are booked.
class HalParentActor : public PHalParent,
                       public hal::BatteryObserver,
                       public hal::NetworkObserver,
                       public hal::SensorObserver,
                       public hal::WakeLockObserver {
 public:
  explicit HalParentActor(uint64_t aChildId) : mChildId(aChildId) {}

  void Notify(const hal::BatteryInformation& aInfo) override;
  void Notify(const hal::NetworkInformation& aInfo) override;
  void Notify(const hal::SensorData& aData) override;
  void Notify(const hal::WakeLockInformation& aInfo) override;

 protected:
  IPCResult RecvVibrate(const std::vector<uint32_t>& aPattern, const std::vector<uint64_t>& aId,
                        const BrowserActorRef& aBrowser) override;
  IPCResult RecvCancelVibrate(const std::vector<uint64_t>& aId,
                              const BrowserActorRef& aBrowser) override;
  IPCResult RecvEnableBatteryNotifications() override;
  IPCResult RecvDisableBatteryNotifications() override;
  IPCResult RecvGetCurrentBatteryInformation(hal::BatteryInformation* aInfo) override;
  IPCResult RecvEnableNetworkNotifications() override;
  IPCResult RecvDisableNetworkNotifications() override;
  IPCResult RecvGetCurrentNetworkInformation(hal::NetworkInformation* aInfo) override;
  IPCResult RecvModifyWakeLock(const bqString& aTopic, const hal::WakeLockControl& aLockAdjust,
                               const hal::WakeLockControl& aHiddenAdjust) override;
  IPCResult RecvEnableWakeLockNotifications() override;
  IPCResult RecvDisableWakeLockNotifications() override;
  IPCResult RecvGetWakeLockInfo(const bqString& aTopic, hal::WakeLockInformation* aInfo) override;
  IPCResult RecvLockScreenOrientation(const hal::ScreenOrientation& aOrientation,
                                      LockScreenOrientationResolver&& aResolve) override;
  IPCResult RecvUnlockScreenOrientation() override;
  IPCResult RecvEnableSensorNotifications(const hal::SensorType& aSensor) override;
  IPCResult RecvDisableSensorNotifications(const hal::SensorType& aSensor) override;
  IPCResult Recv__delete__() override;
  void ActorDestroy(ipc::DestroyReason aReason) override;

 private:
  const uint64_t mChildId;
};

namespace detail {
// The layer forgets its child actor and the destroyed flag (tests only).
void ResetSandboxForTesting();
}  // namespace detail

}  // namespace halvane::hal_sandbox

#endif  // HAL_SANDBOX_HALSANDBOX_H_
