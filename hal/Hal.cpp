// The front of the hardware abstraction layer: routing between the sandbox path and the back
// ends, the observer lists with their first-in and last-out requests, and the battery and
// network caches.
#include "hal/Hal.h"

#include <memory>

#include "hal/HalImpl.h"
#include "hal/HalNeighbours.h"
#include "hal/HalWakeLock.h"
#include "hal/sandbox/HalSandbox.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Assertions.h"
#include "toolkit/vre/ProcessType.h"

namespace hal {
namespace {

halvane::LazyLogModuleHandle sHalLog("hal");

// Chooses the side for the routed calls below: true forwards to hal_sandbox, false runs hal_impl
// in this process.
bool InSandbox() { return VRE_CurrentProcessType() == 2; }

// The observers of one feature, without duplicates, in insertion order. A broadcast walks the
// array by index; removals during it move the index of every active walk, so that no remaining
// observer is skipped or visited twice.
template <class Observer, class Info>
class HalObserverList {
 public:
  // True when the list holds exactly one observer afterwards.
  bool Add(Observer* aObserver) {
    // A duplicate is not stored again. The result looks at the length alone, so adding the sole
    // observer a second time returns true as well.
    bool present = false;
    for (Observer* observer : mObservers) present |= observer == aObserver;
    if (!present) mObservers.push_back(aObserver);
    return mObservers.size() == 1;
  }
  // True when an observer was removed and the list is empty afterwards; *aRemoved says whether
  // one was removed at all.
  bool Remove(Observer* aObserver, bool* aRemoved) {
    *aRemoved = false;
    for (size_t index = 0; index < mObservers.size(); ++index) {
      if (mObservers[index] != aObserver) continue;
      mObservers.erase(mObservers.begin() + static_cast<ptrdiff_t>(index));
      for (Iteration* walk = mIterations; walk; walk = walk->mPrevious) {
        // Take a walk that has visited slots 0 and 1, so mNext is 2. Removing slot 0 or 1 shifts
        // the next observer down to slot 1, and mNext follows. Removing slot 2 leaves mNext alone,
        // because the observer after it slides into that slot.
        if (walk->mNext > index) --walk->mNext;
      }
      *aRemoved = true;
      return mObservers.empty();
    }
    // An unknown observer gives false even when the list is empty, so RemoveObserver does not stop
    // the source a second time.
    return false;
  }
  // The walk's record lives on this stack frame and is linked into mIterations, where Remove can
  // adjust it. A Notify that broadcasts again pushes a second record in front, and both are kept
  // correct. The size is read anew at each step, so an observer added during the walk is notified
  // by it too.
  void Broadcast(const Info& aInfo) {
    Iteration walk{0, mIterations};
    mIterations = &walk;
    while (walk.mNext < mObservers.size()) {
      // The index moves on before the call, so an observer that removes itself in Notify lies
      // below mNext and the walk is shifted back onto its successor.
      Observer* observer = mObservers[walk.mNext++];
      observer->Notify(aInfo);
    }
    // Nested walks end in reverse order of their start, so restoring the previous record is enough
    // to unlink this one.
    mIterations = walk.mPrevious;
  }
  size_t Length() const { return mObservers.size(); }
  // Compares each pair once. A walk in progress also makes the list unsound, so a call from within
  // Notify returns false.
  bool IsSound() const {
    for (size_t i = 0; i < mObservers.size(); ++i) {
      for (size_t j = i + 1; j < mObservers.size(); ++j) {
        if (mObservers[i] == mObservers[j]) return false;
      }
    }
    return mIterations == nullptr;
  }
  bool Contains(Observer* aObserver) const {
    for (Observer* observer : mObservers) {
      if (observer == aObserver) return true;
    }
    return false;
  }

 private:
  // One running broadcast: the slot it visits next, and the broadcast that was already running
  // when it began, or null.
  struct Iteration {
    size_t mNext;
    Iteration* mPrevious;
  };
  // Not owned. An observer has to be removed before it is destroyed, or the next broadcast calls
  // through a dangling pointer.
  std::vector<Observer*> mObservers;
  Iteration* mIterations = nullptr;
};

// A feature's observers and its source: the first observer starts the source, the last one
// stops it.
template <class Observer, class Info>
class ObserverRegistry {
 public:
  virtual ~ObserverRegistry() = default;
  void AddObserver(Observer* aObserver) {
    // The observer is in the list before the source starts, so a source that reports at once
    // already reaches it.
    if (mList.Add(aObserver)) StartNotifying();
  }
  void RemoveObserver(Observer* aObserver) {
    bool removed = false;
    if (mList.Remove(aObserver, &removed)) {
      StopNotifying();
      // Runs after the source has stopped, so a reading that arrives while it is stopping is
      // dropped along with the rest of the cache.
      OnNotifyingStopped();
    }
  }
  void Broadcast(const Info& aInfo) { mList.Broadcast(aInfo); }
  bool IsSound() const { return mList.IsSound(); }

 protected:
  virtual void StartNotifying() = 0;
  virtual void StopNotifying() = 0;
  virtual void OnNotifyingStopped() = 0;

 private:
  HalObserverList<Observer, Info> mList;
};

// A registry that keeps the last reading while it is observed.
template <class Observer, class Info>
class CachingObserverRegistry : public ObserverRegistry<Observer, Info> {
 public:
  // Asks the back end only when no reading is held; later calls get the copy in mCache, which
  // UpdateInformation replaces and the removal of the last observer invalidates.
  void GetCurrentInformation(Info* aInfo) {
    if (!mHasCache) {
      ReadCurrentInformation(&mCache);
      mHasCache = true;
    }
    *aInfo = mCache;
  }
  // The cache is written before the broadcast, so an observer that calls GetCurrentInformation
  // from Notify gets the new reading, not the previous one.
  void UpdateInformation(const Info& aInfo) {
    mHasCache = true;
    mCache = aInfo;
    // The base class depends on the template parameters, so the name is found only through this.
    this->Broadcast(aInfo);
  }

 protected:
  // With the source stopped nothing would refresh the reading, so the next request has to go to
  // the back end again.
  void OnNotifyingStopped() override { mHasCache = false; }
  virtual void ReadCurrentInformation(Info* aInfo) = 0;

 private:
  // Meaningful only while mHasCache is true; after the last observer leaves, the old value stays
  // here but is not handed out.
  Info mCache{};
  bool mHasCache = false;
};

// Supplies the routing alone; when to start, stop or read is decided in the base classes. Starting
// and stopping must go to the same side, or the source that was enabled would stay on.
class BatteryObserverRegistry final
    : public CachingObserverRegistry<BatteryObserver, BatteryInformation> {
 protected:
  void StartNotifying() override {
    if (InSandbox()) {
      halvane::hal_sandbox::EnableBatteryNotifications();
    } else {
      hal_impl::EnableBatteryNotifications();
    }
  }
  void StopNotifying() override {
    if (InSandbox()) {
      halvane::hal_sandbox::DisableBatteryNotifications();
    } else {
      hal_impl::DisableBatteryNotifications();
    }
  }
  void ReadCurrentInformation(BatteryInformation* aInfo) override {
    if (InSandbox()) {
      halvane::hal_sandbox::GetCurrentBatteryInformation(aInfo);
    } else {
      hal_impl::GetCurrentBatteryInformation(aInfo);
    }
  }
};

class NetworkObserverRegistry final
    : public CachingObserverRegistry<NetworkObserver, NetworkInformation> {
 protected:
  void StartNotifying() override {
    if (InSandbox()) {
      halvane::hal_sandbox::EnableNetworkNotifications();
    } else {
      hal_impl::EnableNetworkNotifications();
    }
  }
  void StopNotifying() override {
    if (InSandbox()) {
      halvane::hal_sandbox::DisableNetworkNotifications();
    } else {
      hal_impl::DisableNetworkNotifications();
    }
  }
  void ReadCurrentInformation(NetworkInformation* aInfo) override {
    if (InSandbox()) {
      halvane::hal_sandbox::GetCurrentNetworkInformation(aInfo);
    } else {
      hal_impl::GetCurrentNetworkInformation(aInfo);
    }
  }
};

// Has no cache: NotifyWakeLockChange only broadcasts, and GetWakeLockInfo asks the back end or the
// parent for its topic on each call.
class WakeLockObserverRegistry final
    : public ObserverRegistry<WakeLockObserver, WakeLockInformation> {
 protected:
  void StartNotifying() override {
    if (InSandbox()) {
      halvane::hal_sandbox::EnableWakeLockNotifications();
    } else {
      hal_impl::EnableWakeLockNotifications();
    }
  }
  void StopNotifying() override {
    if (InSandbox()) {
      halvane::hal_sandbox::DisableWakeLockNotifications();
    } else {
      hal_impl::DisableWakeLockNotifications();
    }
  }
  void OnNotifyingStopped() override {}
};

// One instance serves one sensor type, so each sensor's source starts and stops with its own
// observers, independently of the others.
class SensorObserverList final : public ObserverRegistry<SensorObserver, SensorData> {
 public:
  explicit SensorObserverList(SensorType aSensor) : mSensor(aSensor) {}

 protected:
  void StartNotifying() override {
    if (InSandbox()) {
      halvane::hal_sandbox::EnableSensorNotifications(mSensor);
    } else {
      hal_impl::EnableSensorNotifications(mSensor);
    }
  }
  void StopNotifying() override {
    if (InSandbox()) {
      halvane::hal_sandbox::DisableSensorNotifications(mSensor);
    } else {
      hal_impl::DisableSensorNotifications(mSensor);
    }
  }
  void OnNotifyingStopped() override {}

 private:
  // Passed with the start and stop requests to say which sensor's source is meant.
  const SensorType mSensor;
};

// The registries are made on first use and dropped by ShutdownHal; until then a null pointer means
// that the feature has not been touched.
struct HalState {
  // The id chain of the latest vibration passed to the back end, which CancelVibrate compares with
  // its own.
  std::unique_ptr<std::vector<uint64_t>> mLastVibratedIds;  // non-content processes
  std::unique_ptr<BatteryObserverRegistry> mBattery;
  std::unique_ptr<NetworkObserverRegistry> mNetwork;
  std::unique_ptr<WakeLockObserverRegistry> mWakeLock;
  std::unique_ptr<SensorObserverList> mSensors[kSensorTypeCount];
};

// The state is never freed, so no destructor runs at exit while other static objects may still
// call in.
HalState& State() {
  static HalState* sState = new HalState();  // main thread only; lives for the process
  return *sState;
}

// Creates the registry when there is none, so a call after ShutdownHal meets a new, empty one
// instead of a null pointer. Network and WakeLocks work the same way.
BatteryObserverRegistry& Battery() {
  auto& registry = State().mBattery;
  if (!registry) registry = std::make_unique<BatteryObserverRegistry>();
  return *registry;
}

NetworkObserverRegistry& Network() {
  auto& registry = State().mNetwork;
  if (!registry) registry = std::make_unique<NetworkObserverRegistry>();
  return *registry;
}

WakeLockObserverRegistry& WakeLocks() {
  auto& registry = State().mWakeLock;
  if (!registry) registry = std::make_unique<WakeLockObserverRegistry>();
  return *registry;
}

SensorObserverList* Sensors(SensorType aSensor) {
  // The cast is unsigned, so a negative value becomes a large index and fails the same range test;
  // 0 to 7 pass.
  uint32_t index = static_cast<uint32_t>(aSensor);
  // No caller passes another type; one that did is ignored.
  if (index >= kSensorTypeCount) return nullptr;
  auto& list = State().mSensors[index];
  if (!list) list = std::make_unique<SensorObserverList>(aSensor);
  return list.get();
}

// The vibration activity check: a request straight from a window needs a visible document.
bool WindowIsActive(const WindowIdChain& aChain) {
  // Vibrate makes this check before it forwards a request, so a chain that has travelled was
  // tested where it began and its window need not be visible here.
  if (aChain.HasTravelled()) return true;
  bqISupports* window = aChain.Window();
  // A direct request without a window counts as inactive and is dropped.
  if (window && GetHalNeighbourHooks().windowIsVisible(window)) return true;
  HLV_LOG(sHalLog, halvane::LogLevel::Debug, "Vibrate: Window is inactive, dropping vibrate.");
  return false;
}

}  // namespace

// Takes a plain integer, so a value outside the enumeration can be passed and ends in the default
// case. The names are string literals: callers may keep the pointer and must not free it.
const char* ProcessPriorityName(int32_t aPriority) {
  switch (aPriority) {
    case PROCESS_PRIORITY_UNKNOWN:
      return "UNKNOWN";
    case PROCESS_PRIORITY_BACKGROUND:
      return "BACKGROUND";
    case PROCESS_PRIORITY_BACKGROUND_PERCEIVABLE:
      return "BACKGROUND_PERCEIVABLE";
    case PROCESS_PRIORITY_FOREGROUND_KEYBOARD:
      return "FOREGROUND_KEYBOARD";
    case PROCESS_PRIORITY_PREALLOC:
      return "PREALLOC";
    case PROCESS_PRIORITY_FOREGROUND:
      return "FOREGROUND";
    case PROCESS_PRIORITY_FOREGROUND_HIGH:
      return "FOREGROUND_HIGH";
    case PROCESS_PRIORITY_PARENT_PROCESS:
      return "PARENT_PROCESS";
    default:
      return "???";
  }
}

WindowIdChain::WindowIdChain(bqISupports* aWindow) : mWindow(aWindow) {
  // kNoWindow stands in for a missing window, so the chain holds one id in either case and
  // HasTravelled is false.
  mIds.push_back(aWindow ? GetHalNeighbourHooks().windowId(aWindow) : kNoWindow);
}

WindowIdChain::WindowIdChain(const std::vector<uint64_t>& aIds, bqISupports* aWindow)
    : mIds(aIds), mWindow(aWindow) {
  // The local window's id goes after the received ones: {7} with no window becomes {7, kNoWindow},
  // whose length of 2 makes HasTravelled true. An empty aIds would leave one id and count as a
  // direct request.
  mIds.push_back(aWindow ? GetHalNeighbourHooks().windowId(aWindow) : kNoWindow);
}

void Vibrate(const std::vector<uint32_t>& aPattern, bqISupports* aWindow) {
  Vibrate(aPattern, WindowIdChain(aWindow));
}

// An inactive window is turned away before anything is forwarded or remembered, so a dropped
// request does not change which window may cancel.
void Vibrate(const std::vector<uint32_t>& aPattern, const WindowIdChain& aChain) {
  if (!WindowIsActive(aChain)) return;
  if (InSandbox()) {
    halvane::hal_sandbox::Vibrate(aPattern, aChain);
    return;
  }
  auto& last = State().mLastVibratedIds;
  // Needed when InitHal has not run yet or ShutdownHal has already released the list.
  if (!last) last = std::make_unique<std::vector<uint64_t>>();
  *last = aChain.Ids();
  hal_impl::Vibrate(aPattern, aChain);
}

void CancelVibrate(bqISupports* aWindow) { CancelVibrate(WindowIdChain(aWindow)); }

// There is no visibility check here, so a window that has since been hidden can still end its own
// vibration.
void CancelVibrate(const WindowIdChain& aChain) {
  if (InSandbox()) {
    halvane::hal_sandbox::CancelVibrate(aChain);
    return;
  }
  const auto& last = State().mLastVibratedIds;
  // The whole chain must match. If window 7 vibrates and window 9 does so after it, the list is
  // {9} and a cancel from 7 is ignored. Before the first vibration the list is empty and matches
  // no chain, since a chain has at least one id.
  if (last && *last == aChain.Ids()) hal_impl::CancelVibrate(aChain);
}

void AddBatteryObserver(BatteryObserver* aObserver) { Battery().AddObserver(aObserver); }
void RemoveBatteryObserver(BatteryObserver* aObserver) { Battery().RemoveObserver(aObserver); }
void GetCurrentBatteryInformation(BatteryInformation* aInfo) {
  Battery().GetCurrentInformation(aInfo);
}
void NotifyBatteryChange(const BatteryInformation& aInfo) { Battery().UpdateInformation(aInfo); }

void AddNetworkObserver(NetworkObserver* aObserver) { Network().AddObserver(aObserver); }
void RemoveNetworkObserver(NetworkObserver* aObserver) { Network().RemoveObserver(aObserver); }
void GetCurrentNetworkInformation(NetworkInformation* aInfo) {
  Network().GetCurrentInformation(aInfo);
}
void NotifyNetworkChange(const NetworkInformation& aInfo) { Network().UpdateInformation(aInfo); }

void AddWakeLockObserver(WakeLockObserver* aObserver) { WakeLocks().AddObserver(aObserver); }
void RemoveWakeLockObserver(WakeLockObserver* aObserver) {
  WakeLocks().RemoveObserver(aObserver);
}
void NotifyWakeLockChange(const WakeLockInformation& aInfo) { WakeLocks().Broadcast(aInfo); }

void ModifyWakeLock(const bqAString& aTopic, WakeLockControl aLockAdjust,
                    WakeLockControl aHiddenAdjust) {
  if (InSandbox()) {
    halvane::hal_sandbox::ModifyWakeLock(aTopic, aLockAdjust, aHiddenAdjust);
  } else {
    hal_impl::ModifyWakeLockForProcess(aTopic, aLockAdjust, aHiddenAdjust, 0);
  }
}

void GetWakeLockInfo(const bqAString& aTopic, WakeLockInformation* aInfo) {
  if (InSandbox()) {
    halvane::hal_sandbox::GetWakeLockInfo(aTopic, aInfo);
  } else {
    hal_impl::GetWakeLockInfo(aTopic, aInfo);
  }
}

void AddSensorObserver(SensorType aSensor, SensorObserver* aObserver) {
  if (SensorObserverList* list = Sensors(aSensor)) list->AddObserver(aObserver);
}

void RemoveSensorObserver(SensorType aSensor, SensorObserver* aObserver) {
  if (SensorObserverList* list = Sensors(aSensor)) list->RemoveObserver(aObserver);
}

void NotifySensorChange(const SensorData& aData) {
  // The reading itself names its sensor, so only observers of that type are notified; a type out
  // of range is ignored.
  if (SensorObserverList* list = Sensors(aData.sensor())) list->Broadcast(aData);
}

RefPtr<halvane::GenericPromise> LockScreenOrientation(uint32_t aOrientation) {
  if (InSandbox()) return halvane::hal_sandbox::LockScreenOrientation(aOrientation);
  return hal_impl::LockScreenOrientation(aOrientation);
}

void UnlockScreenOrientation() {
  if (InSandbox()) {
    halvane::hal_sandbox::UnlockScreenOrientation();
  } else {
    hal_impl::UnlockScreenOrientation();
  }
}

void SetProcessPriority(int aPid, ProcessPriority aPriority) {
  if (InSandbox()) HLV_CRASH("Only the main process may set processes' priorities.");
  hal_impl::SetProcessPriority(aPid, aPriority);
}

// Not routed: each process asks its own back end. An empty result is kept like any other, so a
// failed query is not repeated.
std::optional<CpuCoreClasses> GetCpuCoreClasses() {
  // Thread-safe initialisation of a function-local static: computed once, on any thread.
  static const std::optional<CpuCoreClasses> sClasses = hal_impl::GetCpuCoreClasses();
  return sClasses;
}

std::optional<PerformanceHintSession> OpenThreadPerformanceHint(const std::vector<void*>&,
                                                                int64_t) {
  return std::nullopt;
}

namespace detail {
bool ObserverListsAreSoundForTesting() {
  HalState& state = State();
  // A registry that was never created counts as sound, and the check does not create it.
  bool sound = (!state.mBattery || state.mBattery->IsSound()) &&
               (!state.mNetwork || state.mNetwork->IsSound()) &&
               (!state.mWakeLock || state.mWakeLock->IsSound());
  for (auto& list : state.mSensors) sound = sound && (!list || list->IsSound());
  return sound;
}
}  // namespace detail

void InitHal() {
  // In a sandboxed process the pointer stays null, because Vibrate and CancelVibrate return there
  // before they use it.
  if (!InSandbox()) State().mLastVibratedIds = std::make_unique<std::vector<uint64_t>>();
  hal_impl::InitWakeLocks();
}

// Destroying a registry discards its observer list without calling StopNotifying. An observer that
// removes itself later meets a new, empty registry and the call has no effect. This must not run
// from inside a Notify, because Broadcast goes on reading the list after the observer returns.
void ShutdownHal() {
  HalState& state = State();
  state.mLastVibratedIds.reset();
  state.mBattery.reset();
  state.mNetwork.reset();
  state.mWakeLock.reset();
  for (auto& list : state.mSensors) list.reset();
}

}  // namespace hal
