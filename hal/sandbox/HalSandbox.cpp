// The sandbox path: the content process's PHal child actor, made on the first request, and the
// parent's actor that runs the requests through the parent's own layer.
#include "hal/sandbox/HalSandbox.h"

#include "hal/HalNeighbours.h"
#include "hal/HalWakeLock.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/TailDispatch.h"
#include "toolkit/vre/ProcessType.h"

namespace halvane::hal_sandbox {
namespace {

// Carries hardware requests from a content process to the parent and brings changes back. The free
// functions run in the content process: they obtain the child actor through Hal() and send a
// message, which HalParentActor answers by calling the parent's own hal functions. To receive
// changes, the parent actor registers itself as an observer; its Notify overloads send each change
// to HalChildActor, which passes it to the content process's observers. Once the child actor is
// destroyed, a flag turns the requests into no-ops.
LazyLogModuleHandle sHalLog("hal");

// Has to be tested before Hal() is called, because sHalChild keeps its old value after the actor
// is destroyed. Only the testing reset clears the flag, so a destroyed actor is not replaced by a
// new one.
bool sHalChildDestroyed = false;
PHalChild* sHalChild = nullptr;  // kept for the life of the process

// The child actor, made on first use; null when the content protocol cannot make it.
PHalChild* Hal() {
  // A null result is not remembered as final: the next request asks the hook again.
  if (!sHalChild) sHalChild = hal::GetHalNeighbourHooks().constructHalChild();
  return sHalChild;
}

// The chain's ids with this process's child id appended, and the window's tab actor.
bool PrepareVibration(const hal::WindowIdChain& aChain, std::vector<uint64_t>* aIds,
                      BrowserActorRef* aBrowser) {
  *aIds = aChain.Ids();
  // The child id goes last, after the window ids. A chain of 12, 3 in the content process with
  // child id 5 is sent as 12, 3, 5, which keeps equal window ids of different processes apart.
  aIds->push_back(VRE_CurrentChildID());
  // A chain without a window gets no tab actor, and the false result makes both callers send
  // nothing.
  aBrowser->mActor =
      aChain.Window() ? hal::GetHalNeighbourHooks().browserActorFor(aChain.Window()) : nullptr;
  return aBrowser->mActor != nullptr;
}

}  // namespace

bool IsHalChildDestroyed() { return sHalChildDestroyed; }

void Vibrate(const std::vector<uint32_t>& aPattern, const hal::WindowIdChain& aChain) {
  if (sHalChildDestroyed) return;
  HLV_LOG(sHalLog, LogLevel::Debug, "Vibrate: Sending to parent process.");
  std::vector<uint64_t> ids;
  BrowserActorRef browser;
  if (!PrepareVibration(aChain, &ids, &browser)) return;
  if (PHalChild* hal = Hal()) (void)hal->SendVibrate(aPattern, ids, browser);  // best effort
}

void CancelVibrate(const hal::WindowIdChain& aChain) {
  if (sHalChildDestroyed) return;
  HLV_LOG(sHalLog, LogLevel::Debug, "CancelVibrate: Sending to parent process.");
  std::vector<uint64_t> ids;
  BrowserActorRef browser;
  if (!PrepareVibration(aChain, &ids, &browser)) return;
  if (PHalChild* hal = Hal()) (void)hal->SendCancelVibrate(ids, browser);
}

// Requests without an answer: a send that fails means the channel is going away, after which
// the actor's destruction silences the layer.
#define HAL_SANDBOX_SEND(call)                           \
  do {                                                   \
    if (sHalChildDestroyed) return;                      \
    if (PHalChild* hal = Hal()) (void)hal->call;         \
  } while (0)

// The macro's return leaves the enclosing function, so it suits only functions that return void.
// The parent reacts to this message by adding its actor to the battery observers, which starts the
// flow of change messages.
void EnableBatteryNotifications() { HAL_SANDBOX_SEND(SendEnableBatteryNotifications()); }
void DisableBatteryNotifications() { HAL_SANDBOX_SEND(SendDisableBatteryNotifications()); }
void EnableNetworkNotifications() { HAL_SANDBOX_SEND(SendEnableNetworkNotifications()); }
void DisableNetworkNotifications() { HAL_SANDBOX_SEND(SendDisableNetworkNotifications()); }
void EnableWakeLockNotifications() { HAL_SANDBOX_SEND(SendEnableWakeLockNotifications()); }
void DisableWakeLockNotifications() { HAL_SANDBOX_SEND(SendDisableWakeLockNotifications()); }
// Observers are kept per sensor type, so the type travels with the message and the matching
// disable has to name the same one.
void EnableSensorNotifications(hal::SensorType aSensor) {
  HAL_SANDBOX_SEND(SendEnableSensorNotifications(aSensor));
}
void DisableSensorNotifications(hal::SensorType aSensor) {
  HAL_SANDBOX_SEND(SendDisableSensorNotifications(aSensor));
}
void UnlockScreenOrientation() { HAL_SANDBOX_SEND(SendUnlockScreenOrientation()); }

void ModifyWakeLock(const bqAString& aTopic, hal::WakeLockControl aLockAdjust,
                    hal::WakeLockControl aHiddenAdjust) {
  // The message takes a bqString, while callers pass the more general bqAString. No process id is
  // sent, as the parent supplies the one it holds for this actor.
  bqString topic;
  topic.AssignString(aTopic);
  HAL_SANDBOX_SEND(SendModifyWakeLock(topic, aLockAdjust, aHiddenAdjust));
}

#undef HAL_SANDBOX_SEND

// Synchronous queries leave the output untouched when the child is gone or the query fails.
void GetCurrentBatteryInformation(hal::BatteryInformation* aInfo) {
  if (sHalChildDestroyed) return;
  PHalChild* hal = Hal();
  // The answer goes into a local first, so a query that fails midway cannot leave a partly written
  // result with the caller.
  hal::BatteryInformation reply;
  if (hal && hal->SendGetCurrentBatteryInformation(&reply)) *aInfo = reply;
}

void GetCurrentNetworkInformation(hal::NetworkInformation* aInfo) {
  if (sHalChildDestroyed) return;
  PHalChild* hal = Hal();
  hal::NetworkInformation reply;
  if (hal && hal->SendGetCurrentNetworkInformation(&reply)) *aInfo = reply;
}

void GetWakeLockInfo(const bqAString& aTopic, hal::WakeLockInformation* aInfo) {
  if (sHalChildDestroyed) return;
  PHalChild* hal = Hal();
  bqString topic;
  topic.AssignString(aTopic);
  hal::WakeLockInformation reply;
  // The counts come from the parent's table and so cover the locks of other processes as well, not
  // just this one's.
  if (hal && hal->SendGetWakeLockInfo(topic, &reply)) *aInfo = reply;
}

// Callers must expect three outcomes: null once the child actor is destroyed, an already rejected
// promise when no actor can be made, and otherwise a promise that settles with the parent's
// answer.
RefPtr<GenericPromise> LockScreenOrientation(uint32_t aOrientation) {
  if (sHalChildDestroyed) return nullptr;
  PHalChild* hal = Hal();
  if (!hal) return GenericPromise::CreateAndReject(BQ_ERROR_FAILURE, "LockScreenOrientation");
  return hal->SendLockScreenOrientation(static_cast<hal::ScreenOrientation>(aOrientation))
      ->Then(CallerSerialEventTarget(), "LockScreenOrientation",
             [](PHalChild::LockScreenOrientationPromise::ResolveOrRejectValue&& aValue) {
               // A resolved reply only means that the parent answered. The bqresult inside may
               // still be a failure, which becomes a rejection with that same code. A reply that
               // never arrived properly is rejected with BQ_ERROR_FAILURE instead.
               if (aValue.IsResolve()) {
                 bqresult result = aValue.ResolveValue();
                 if (BQ_FAILED(result)) {
                   return GenericPromise::CreateAndReject(result, "operator()");
                 }
                 return GenericPromise::CreateAndResolve(true, "operator()");
               }
               return GenericPromise::CreateAndReject(BQ_ERROR_FAILURE, "operator()");
             })
      .Promise();
}

// ---- The content side ----

ipc::IPCResult HalChildActor::RecvNotifyBatteryChange(const hal::BatteryInformation& aInfo) {
  // Hands the parent's change to this process's own hal layer, which informs the observers
  // registered here.
  hal::NotifyBatteryChange(aInfo);
  return IPCResult::Ok();
}

ipc::IPCResult HalChildActor::RecvNotifyNetworkChange(const hal::NetworkInformation& aInfo) {
  hal::NotifyNetworkChange(aInfo);
  return IPCResult::Ok();
}

ipc::IPCResult HalChildActor::RecvNotifyWakeLockChange(const hal::WakeLockInformation& aInfo) {
  hal::NotifyWakeLockChange(aInfo);
  return IPCResult::Ok();
}

ipc::IPCResult HalChildActor::RecvNotifySensorChange(const hal::SensorData& aData) {
  hal::NotifySensorChange(aData);
  return IPCResult::Ok();
}

// The pointer in sHalChild is left as it is; from here on the flag is what keeps the request
// functions from using it.
void HalChildActor::ActorDestroy(ipc::DestroyReason) { sHalChildDestroyed = true; }

// ---- The parent side ----

void HalParentActor::Notify(const hal::BatteryInformation& aInfo) {
  (void)SendNotifyBatteryChange(aInfo);  // a closing channel drops it, as it should
}
void HalParentActor::Notify(const hal::NetworkInformation& aInfo) {
  (void)SendNotifyNetworkChange(aInfo);
}
void HalParentActor::Notify(const hal::SensorData& aData) { (void)SendNotifySensorChange(aData); }
void HalParentActor::Notify(const hal::WakeLockInformation& aInfo) {
  (void)SendNotifyWakeLockChange(aInfo);
}

ipc::IPCResult HalParentActor::RecvVibrate(const std::vector<uint32_t>& aPattern,
                                           const std::vector<uint64_t>& aId,
                                           const BrowserActorRef&) {
  // The ids already end with the sender's child id, added by PrepareVibration. The window is null
  // because the DOM window exists only in the content process, and the tab actor is not used.
  hal::Vibrate(aPattern, hal::WindowIdChain(aId, nullptr));
  return IPCResult::Ok();
}

ipc::IPCResult HalParentActor::RecvCancelVibrate(const std::vector<uint64_t>& aId,
                                                 const BrowserActorRef&) {
  hal::CancelVibrate(hal::WindowIdChain(aId, nullptr));
  return IPCResult::Ok();
}

ipc::IPCResult HalParentActor::RecvEnableBatteryNotifications() {
  // The actor itself is the observer: a battery change reaches its Notify overload, which sends it
  // to the child. ActorDestroy undoes the registration if the child never does.
  hal::AddBatteryObserver(this);
  return IPCResult::Ok();
}
ipc::IPCResult HalParentActor::RecvDisableBatteryNotifications() {
  hal::RemoveBatteryObserver(this);
  return IPCResult::Ok();
}
ipc::IPCResult HalParentActor::RecvGetCurrentBatteryInformation(hal::BatteryInformation* aInfo) {
  hal::GetCurrentBatteryInformation(aInfo);
  return IPCResult::Ok();
}

ipc::IPCResult HalParentActor::RecvEnableNetworkNotifications() {
  hal::AddNetworkObserver(this);
  return IPCResult::Ok();
}
ipc::IPCResult HalParentActor::RecvDisableNetworkNotifications() {
  hal::RemoveNetworkObserver(this);
  return IPCResult::Ok();
}
ipc::IPCResult HalParentActor::RecvGetCurrentNetworkInformation(hal::NetworkInformation* aInfo) {
  hal::GetCurrentNetworkInformation(aInfo);
  return IPCResult::Ok();
}

ipc::IPCResult HalParentActor::RecvModifyWakeLock(const bqString& aTopic,
                                                  const hal::WakeLockControl& aLockAdjust,
                                                  const hal::WakeLockControl& aHiddenAdjust) {
  // The process id comes from the actor and not from the message, so a child can change only the
  // counts kept under its own id. It must be the id that the content shutdown notification
  // reports, or the locks would outlive the process.
  hal_impl::ModifyWakeLockForProcess(aTopic, aLockAdjust, aHiddenAdjust, mChildId);
  return IPCResult::Ok();
}
ipc::IPCResult HalParentActor::RecvEnableWakeLockNotifications() {
  hal::AddWakeLockObserver(this);
  return IPCResult::Ok();
}
ipc::IPCResult HalParentActor::RecvDisableWakeLockNotifications() {
  hal::RemoveWakeLockObserver(this);
  return IPCResult::Ok();
}
ipc::IPCResult HalParentActor::RecvGetWakeLockInfo(const bqString& aTopic,
                                                   hal::WakeLockInformation* aInfo) {
  hal::GetWakeLockInfo(aTopic, aInfo);
  return IPCResult::Ok();
}

ipc::IPCResult HalParentActor::RecvLockScreenOrientation(
    const hal::ScreenOrientation& aOrientation, LockScreenOrientationResolver&& aResolve) {
  RefPtr<GenericPromise> promise =
      hal::LockScreenOrientation(static_cast<uint32_t>(aOrientation));
  // The layer may return null instead of a promise. The child still waits for a reply, so it gets
  // a failure at once.
  if (!promise) {
    aResolve(BQ_ERROR_FAILURE);
    return IPCResult::Ok();
  }
  // The reply is sent later, so the resolver moves into the callback and outlives this call.
  promise->Then(
      CallerSerialEventTarget(), "RecvLockScreenOrientation",
      [resolve = std::move(aResolve)](GenericPromise::ResolveOrRejectValue&& aValue) mutable {
        // Failure travels as an ordinary resolved value: a rejection with code X reaches the child
        // as a reply holding X, and the child's LockScreenOrientation turns it back into a
        // rejection with X.
        resolve(aValue.IsResolve() ? BQ_OK : aValue.RejectValue());
      });
  return IPCResult::Ok();
}

ipc::IPCResult HalParentActor::RecvUnlockScreenOrientation() {
  hal::UnlockScreenOrientation();
  return IPCResult::Ok();
}

ipc::IPCResult HalParentActor::RecvEnableSensorNotifications(const hal::SensorType& aSensor) {
  hal::AddSensorObserver(aSensor, this);
  return IPCResult::Ok();
}
ipc::IPCResult HalParentActor::RecvDisableSensorNotifications(const hal::SensorType& aSensor) {
  hal::RemoveSensorObserver(aSensor, this);
  return IPCResult::Ok();
}

// Nothing to undo here, since the observer registrations are dropped in ActorDestroy.
ipc::IPCResult HalParentActor::Recv__delete__() { return IPCResult::Ok(); }

// Takes the actor off the observer lists it may have joined, so that no later change is sent
// through a dead actor. The child's wake locks are not released here; the bookkeeping does that
// when it observes the content process's shutdown.
void HalParentActor::ActorDestroy(ipc::DestroyReason) {
  hal::RemoveBatteryObserver(this);
  hal::RemoveNetworkObserver(this);
  // The receive methods keep no record of which sensors were enabled, so each type is removed,
  // including those the child never asked for.
  for (uint32_t sensor = 0; sensor < hal::kSensorTypeCount; ++sensor) {
    hal::RemoveSensorObserver(static_cast<hal::SensorType>(sensor), this);
  }
  hal::RemoveWakeLockObserver(this);
}

namespace detail {
// Only forgets the actor without deleting it, so the next request constructs another one through
// the hook.
void ResetSandboxForTesting() {
  sHalChildDestroyed = false;
  sHalChild = nullptr;
}
}  // namespace detail

}  // namespace halvane::hal_sandbox
