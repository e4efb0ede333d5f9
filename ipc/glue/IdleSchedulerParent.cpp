/*
 * Shares out idle time and collection slots among child processes, with one service per child and
 * one common set of counts, limits and waiting services. Requests put a service on the waiting
 * list, and Schedule walks it in order, granting while slots are spare. Events that can free a
 * slot, such as a finished collection, spent idle time, a higher limit or a destroyed service,
 * adjust the counts first and then call Schedule. Idle grants are measured against the busy count
 * the children keep in shared memory, collection grants against a count kept here.
 */
#include "ipc/glue/IdleSchedulerParent.h"

#include <algorithm>

#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane::ipc {

// Everything the services share. Only the parent's background thread touches it, so it needs no
// lock; the children see only the counters.
struct IdleSchedulerWorld {
  IdleSchedulerCounters mCounters;
  // Raw pointers in order of arrival; a service's destructor takes it off the list before it goes.
  std::list<IdleSchedulerParent*> mWaiting;
  uint32_t mMaxIdleTasks = 1;
  uint32_t mMaxCollections = 1;
  uint32_t mActiveCollections = 0;
  uint32_t mChildrenRunningPrioritized = 0;
  uint32_t mLiveServices = 0;
  uint32_t mProcessors = 0;
  int32_t mMaxCollectionsPref = 0;
  int32_t mCpuDivisorPref = 4;
  RefPtr<bqTimer> mStarvationTimer;

  // Halved while any child runs a prioritised operation: 8 becomes 4, and 1 becomes 0, which
  // leaves no ordinary idle slot.
  uint32_t IdleCapacity() const {
    return mChildrenRunningPrioritized ? mMaxIdleTasks / 2 : mMaxIdleTasks;
  }
  bool HasSpareIdleSlot(int32_t aActive) const {
    // A negative count must be caught before the cast, since -1 would turn into 4,294,967,295 and
    // look full.
    return aActive < 0 || uint32_t(aActive) < IdleCapacity();
  }
  bool HasSpareCollectionSlot() const { return mActiveCollections < mMaxCollections; }
};

namespace {
IdleSchedulerWorld& World() {
  static IdleSchedulerWorld* sWorld = new IdleSchedulerWorld();  // lives as long as the process
  return *sWorld;
}

constexpr const char kMaxCollectionsPref[] = "javascript.options.concurrent_multiprocess_gcs.max";
constexpr const char kCpuDivisorPref[] =
    "javascript.options.concurrent_multiprocess_gcs.cpu_divisor";
}  // namespace

IdleSchedulerParent::IdleSchedulerParent() {
  IdleSchedulerWorld& world = World();
  ++world.mLiveServices;
  const int32_t maxPref = Preferences::GetIntOr(kMaxCollectionsPref, 0);
  const int32_t divisorPref = Preferences::GetIntOr(kCpuDivisorPref, 4);

  // The 1 stored below also keeps services made before the result arrives from starting a second
  // count.
  if (world.mProcessors == 0) {
    // Measured once, off this thread; until then the limits assume one processor.
    world.mProcessors = 1;
    RefPtr<bqThread> creator = BQ_GetCurrentThread();
    bqresult rv = BQ_DispatchBackgroundTask(
        NewRunnableFunction("IdleSchedulerParent::CountProcessors",
                            [creator]() {
                              const int32_t count = KT_GetNumberOfProcessors();
                              if (count <= 0 || !creator) return;
                              // Nothing to store when the creating thread has already gone.
                              (void)creator->Dispatch(
                                  NewRunnableFunction(
                                      "IdleSchedulerParent::SetProcessorCount",
                                      [count]() { SetProcessorCount(uint32_t(count)); }),
                                  bqIEventTarget::DISPATCH_NORMAL);
                            }),
        bqIEventTarget::DISPATCH_NORMAL);
    // Without the background pools (shutdown under way) the one-processor limits stay.
    (void)rv;
  }

  if (maxPref != world.mMaxCollectionsPref || divisorPref != world.mCpuDivisorPref) {
    world.mMaxCollectionsPref = maxPref;
    world.mCpuDivisorPref = divisorPref;
    CalculateNumIdleTasks();
  }
}

// The child id goes back before the counters may be replaced, and the service leaves the list
// before the final Schedule, which would otherwise follow a pointer to a destroyed object.
IdleSchedulerParent::~IdleSchedulerParent() {
  IdleSchedulerWorld& world = World();
  if (mChildId != 0) world.mCounters.ReleaseChildId(mChildId);
  if (mRunningPrioritizedOperation) --world.mChildrenRunningPrioritized;
  if (mDoingGC) --world.mActiveCollections;
  if (mRequestGC) {
    (*mRequestGC)(false);
    mRequestGC.reset();
  }
  RemoveFromWaitingList();
  // The last service drops the region and its ids; a later RecvInitForIdleUse makes a new region,
  // while the limits and processor count stay.
  if (--world.mLiveServices == 0) {
    world.mCounters = IdleSchedulerCounters();
    if (world.mStarvationTimer) {
      (void)world.mStarvationTimer->Cancel();  // a timer that already fired has nothing to cancel
      world.mStarvationTimer = nullptr;
    }
  }
  Schedule(nullptr);
}

uint32_t IdleSchedulerParent::MaxIdleTasks() { return World().mMaxIdleTasks; }
uint32_t IdleSchedulerParent::MaxCollections() { return World().mMaxCollections; }
uint32_t IdleSchedulerParent::ActiveCollections() { return World().mActiveCollections; }
uint32_t IdleSchedulerParent::ChildrenRunningPrioritizedOperations() {
  return World().mChildrenRunningPrioritized;
}
bool IdleSchedulerParent::HasStarvationTimer() { return bool(World().mStarvationTimer); }
int32_t IdleSchedulerParent::ActiveCount() { return World().mCounters.ActiveCount(); }

void IdleSchedulerParent::SetProcessorCount(uint32_t aProcessors) {
  World().mProcessors = aProcessors;
  CalculateNumIdleTasks();
}

void IdleSchedulerParent::ForgetProcessorCountForTesting() { World().mProcessors = 0; }

void IdleSchedulerParent::CalculateNumIdleTasks() {
  IdleSchedulerWorld& world = World();
  const IdleSchedulerLimits limits = CalculateIdleSchedulerLimits(
      world.mProcessors, world.mMaxCollectionsPref, world.mCpuDivisorPref);
  world.mMaxIdleTasks = limits.mMaxIdleTasks;
  world.mMaxCollections = limits.mMaxCollections;
  // Counter 1 is what the children's SetPaused compares with, so it must follow the new limit.
  world.mCounters.SetMaxIdleTasks(world.mMaxIdleTasks);
  Schedule(nullptr);
}

// One entry serves both kinds of request, so a second request keeps the place of the first.
void IdleSchedulerParent::AppendToWaitingList() {
  if (mInList) return;
  std::list<IdleSchedulerParent*>& waiting = World().mWaiting;
  mLink = waiting.insert(waiting.end(), this);
  mInList = true;
}

void IdleSchedulerParent::RemoveFromWaitingList() {
  if (!mInList) return;
  World().mWaiting.erase(mLink);
  mInList = false;
}

void IdleSchedulerParent::SendIdleTimeTo() {
  // A child that has gone is taken out of the list when its service is destroyed.
  (void)SendIdleTime(mCurrentRequestId, mRequestedBudget);
}

// Needs a pending request. The slot is counted at the grant, so that it cannot be given twice
// before the child starts; RecvStartedGC then sees mDoingGC and does not count it again.
void IdleSchedulerParent::SendMayGC() {
  (*mRequestGC)(true);
  mRequestGC.reset();
  mDoingGC = true;
  ++World().mActiveCollections;
}

IPCResult IdleSchedulerParent::RecvInitForIdleUse(InitForIdleUseResolver&& aResolve) {
  IdleSchedulerWorld& world = World();
  // Without a region the children get no handle and run their idle work unscheduled.
  (void)world.mCounters.EnsureRegion(world.mMaxIdleTasks);
  std::optional<MutableSharedMemoryHandle> handle;
  if (world.mCounters.HasRegion()) handle.emplace(world.mCounters.CloneHandle());
  // The first child gets 2; with all ids taken the result is 0, and the child then leaves the
  // counters alone.
  mChildId = world.mCounters.AllocateChildId();
  aResolve(std::move(handle), mChildId);
  return IPCResult::Ok();
}

IPCResult IdleSchedulerParent::RecvRequestIdleTime(const uint64_t& aId, const int64_t& aBudget) {
  mCurrentRequestId = aId;
  mRequestedBudget = aBudget;
  AppendToWaitingList();
  Schedule(this);
  return IPCResult::Ok();
}

IPCResult IdleSchedulerParent::RecvIdleTimeUsed(const uint64_t& aId) {
  (void)aId;  // the budget ends whichever request it belonged to
  // The entry stays while a collection request still needs it. The budget has to be tested before
  // it is cleared.
  if (mInList && mRequestedBudget != 0 && !mRequestGC) RemoveFromWaitingList();
  mRequestedBudget = 0;
  Schedule(nullptr);
  return IPCResult::Ok();
}

IPCResult IdleSchedulerParent::RecvSchedule() {
  Schedule(nullptr);
  return IPCResult::Ok();
}

IPCResult IdleSchedulerParent::RecvRunningPrioritizedOperation() {
  if (mRunningPrioritizedOperation++ == 0) ++World().mChildrenRunningPrioritized;
  return IPCResult::Ok();
}

IPCResult IdleSchedulerParent::RecvPrioritizedOperationDone() {
  if (mRunningPrioritizedOperation == 0) return IPCResult::Ok();  // unbalanced: nothing to end
  if (--mRunningPrioritizedOperation == 0) {
    --World().mChildrenRunningPrioritized;
    Schedule(nullptr);
  }
  return IPCResult::Ok();
}

IPCResult IdleSchedulerParent::RecvRequestGC(RequestGCResolver&& aResolve) {
  if (mRequestGC) (*mRequestGC)(false);  // a newer request replaces an unanswered one
  mRequestGC.emplace(std::move(aResolve));
  AppendToWaitingList();
  Schedule(nullptr);
  return IPCResult::Ok();
}

IPCResult IdleSchedulerParent::RecvStartedGC() {
  // A collection begun without a grant is counted even above the limit: with a limit of 2 and 2
  // running it makes 3, and grants resume only when the count is down to 1.
  if (mDoingGC) return IPCResult::Ok();
  mDoingGC = true;
  ++World().mActiveCollections;
  if (mRequestGC) {
    (*mRequestGC)(true);
    mRequestGC.reset();
    if (!WaitsForIdleTime()) RemoveFromWaitingList();
  }
  return IPCResult::Ok();
}

IPCResult IdleSchedulerParent::RecvDoneGC() {
  // An unmatched message must not lower the unsigned count, which would wrap round at 0.
  if (mDoingGC) {
    --World().mActiveCollections;
    mDoingGC = false;
  }
  Schedule(nullptr);
  return IPCResult::Ok();
}

IPCResult IdleSchedulerParent::Recv__delete__() { return IPCResult::Ok(); }

void IdleSchedulerParent::Schedule(IdleSchedulerParent* aRequester) {
  IdleSchedulerWorld& world = World();
  // An estimate that grows with every grant made here; the children update the real count.
  int32_t active = world.mCounters.ActiveCount();

  if (aRequester && aRequester->mRunningPrioritizedOperation) {
    // A child loading a page gets its idle time at once.
    if (!aRequester->mRequestGC) aRequester->RemoveFromWaitingList();
    aRequester->SendIdleTimeTo();
    ++active;
  }

  // Worked out after the prioritised grant so that it counts: with a limit of 8 the capacity is
  // then 4, and a count of 3 raised to 4 leaves no idle slot for the rest.
  bool spareIdle = world.HasSpareIdleSlot(active);
  bool spareCollection = world.HasSpareCollectionSlot();
  auto it = world.mWaiting.begin();
  while (it != world.mWaiting.end() && (spareIdle || spareCollection)) {
    IdleSchedulerParent* service = *it;
    // Stepping on first matters, because serving a service may erase its list node, which
    // invalidates an iterator to it.
    ++it;
    if (spareIdle && service->WaitsForIdleTime()) {
      ++active;
      if (!service->mRequestGC) service->RemoveFromWaitingList();
      service->SendIdleTimeTo();
      spareIdle = world.HasSpareIdleSlot(active);
    }
    if (spareCollection && service->mRequestGC) {
      if (!service->WaitsForIdleTime()) service->RemoveFromWaitingList();
      service->SendMayGC();
      spareCollection = world.HasSpareCollectionSlot();
    }
  }

  if (!world.mWaiting.empty() && spareIdle && !world.mStarvationTimer) {
    RefPtr<bqTimer> timer = NewTimerObject();
    const int32_t delay = Preferences::GetIntOr("page_load.deprioritization_period", 5000);
    // The delay is clamped at 0, since a negative preference cast to unsigned would become a huge
    // one.
    if (timer &&
        BQ_SUCCEEDED(timer->InitWithNamedFuncCallback(
            [](bqITimer*, void*) { StarvationCallback(); }, nullptr, uint32_t(std::max(delay, 0)),
            bqTimer::TYPE_ONE_SHOT_LOW_PRIORITY, "StarvationCallback"))) {
      world.mStarvationTimer = std::move(timer);
    }
  }
}

void IdleSchedulerParent::StarvationCallback() {
  IdleSchedulerWorld& world = World();
  for (IdleSchedulerParent* service : world.mWaiting) {
    if (!service->WaitsForIdleTime()) continue;
    // Treated for one round as if it were loading a page, so it is served at once.
    RefPtr<IdleSchedulerParent> kungFu = service;
    // Both counts rise together to keep their pairing; the non-zero one on the service makes
    // Schedule grant at once whatever the busy count.
    ++service->mRunningPrioritizedOperation;
    ++world.mChildrenRunningPrioritized;
    Schedule(service);
    --service->mRunningPrioritizedOperation;
    --world.mChildrenRunningPrioritized;
    // Schedule may have erased nodes of the list being walked, so the loop must not go on.
    break;
  }
  // Cleared last, so the Schedule call above still sees a timer and starts none; a later one may.
  world.mStarvationTimer = nullptr;
}

void IdleSchedulerParent::RunStarvationCallbackForTesting() { StarvationCallback(); }

}  // namespace halvane::ipc
