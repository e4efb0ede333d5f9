/*
 * Connects the main thread's idle tracker to the parent's scheduler through one background actor.
 * The first call through the installed hook creates the actor and asks for the shared counters;
 * the reply maps them and stores the child id, and until then the counter calls do nothing. Busy
 * and paused marks then go straight to shared memory, while idle time and collection slots are
 * asked for by message. Teardown drops the client for good, so later lookups yield null.
 */
#include "ipc/glue/IdleSchedulerChild.h"

#include "ipc/generated/PBackgroundChild.h"
#include "ipc/glue/BackgroundImpl.h"
#include "ipc/glue/IdleSchedulerCounters.h"

namespace halvane::ipc {

namespace {
// Main thread only.
IdleSchedulerChild* sMainThreadClient = nullptr;
bool sMainThreadClientDestroyed = false;

IdleSchedulerLink* MainThreadClient(IdleTracker* aTracker) {
  IdleSchedulerChild* client = IdleSchedulerChild::GetMainThreadIdleScheduler();
  if (!client) return nullptr;
  if (!client->IsInitialised()) client->Init(aTracker);
  return client;
}
}  // namespace

IdleSchedulerChild* IdleSchedulerChild::GetMainThreadIdleScheduler() {
  if (sMainThreadClient) return sMainThreadClient;
  // No second client is made once the first has gone; a failed construction below sets no flag, so
  // a later call tries again.
  if (sMainThreadClientDestroyed) return nullptr;
  PBackgroundChild* background = BackgroundChild::EnsureForCurrentThread();
  if (!background) return nullptr;
  RefPtr<IdleSchedulerChild> client = new IdleSchedulerChild();
  if (!background->SendPIdleSchedulerConstructor(client)) return nullptr;
  // The manager keeps the actor alive until it is torn down.
  sMainThreadClient = client;
  return sMainThreadClient;
}

IdleSchedulerChild::~IdleSchedulerChild() {
  if (sMainThreadClient == this) {
    sMainThreadClient = nullptr;
    sMainThreadClientDestroyed = true;
  }
}

void IdleSchedulerChild::ActorDestroy(DestroyReason aReason) {
  (void)aReason;
  // References may outlive the actor's teardown, so the lookup is cleared here and not left to the
  // destructor.
  if (sMainThreadClient == this) {
    sMainThreadClient = nullptr;
    sMainThreadClientDestroyed = true;
  }
  if (mTracker) {
    // The tracker would otherwise keep asking a scheduler that no longer answers.
    mTracker = nullptr;
  }
}

void IdleSchedulerChild::Init(IdleTracker* aTracker) {
  mTracker = aTracker;
  mInitialised = true;
  RefPtr<IdleSchedulerChild> self = this;
  SendInitForIdleUse(
      [self](InitForIdleUseResolveType&& aResult) {
        std::optional<MutableSharedMemoryHandle>& handle = std::get<0>(aResult);
        if (!handle || !*handle) return;
        self->mCounters = handle->MapSubregion(0, kIdleSchedulerRegionBytes);
        self->mChildId = std::get<1>(aResult);
        // The tracker may have become active before the reply, when SetActive still returned
        // without counting, so the busy mark is made up here.
        if (self->mChildId != 0 && self->mTracker && self->mTracker->IsActive() &&
            self->CanUseCounters()) {
          self->SetActive();
        }
      },
      [](ResponseRejectReason) {});  // without counters the process simply never counts itself
}

IPCResult IdleSchedulerChild::RecvIdleTime(const uint64_t& aId, const int64_t& aBudget) {
  OnIdleTime(aId, aBudget);
  return IPCResult::Ok();
}

void IdleSchedulerChild::OnIdleTime(uint64_t aId, int64_t aBudget) {
  if (mTracker) mTracker->GrantIdleTime(aId, aBudget);
}

std::atomic<int32_t>* IdleSchedulerChild::Counter(uint32_t aIndex) const {
  if (!mCounters || aIndex >= kIdleSchedulerCounterCount) return nullptr;
  // The region is a plain array of 32-bit words that every process updates atomically.
  return reinterpret_cast<std::atomic<int32_t>*>(mCounters.Bytes()) + aIndex;
}

// Adds to the total and to this child's own counter; the second lets the parent's ReleaseChildId
// take the mark out of the total if the process goes away without pausing.
void IdleSchedulerChild::SetActive() {
  if (!CanUseCounters()) return;
  Counter(0)->fetch_add(1);
  Counter(mChildId)->fetch_add(1);
}

// Returns true when the total stood exactly at the limit: with a limit of 4, going from 4 to 3
// opens a slot, while going from 6 to 5 does not.
bool IdleSchedulerChild::SetPaused() {
  if (!CanUseCounters()) return false;
  Counter(mChildId)->fetch_sub(1);
  // Holding the last slot means the parent should hand it on.
  return Counter(0)->fetch_sub(1) == Counter(1)->load();
}

RefPtr<IdleSchedulerChild::MayGCPromise> IdleSchedulerChild::MayGCNow() {
  if (mRequestingGC || mDoingGC) return MayGCPromise::CreateAndResolve(false, "MayGCNow");
  mRequestingGC = true;
  RefPtr<MayGCPromise::Private> promise = new MayGCPromise::Private("MayGCNow");
  RefPtr<IdleSchedulerChild> self = this;
  SendRequestGC(
      [self, promise](bool&& aMayGC) {
        (void)aMayGC;  // what counts is whether this process still asks when the answer comes
        // StartedGC clears the flag, so a collection that began before the answer makes this
        // promise resolve to false.
        if (self->mRequestingGC) {
          self->mRequestingGC = false;
          self->mDoingGC = true;
          promise->Resolve(true, "MayGCNow");
        } else {
          promise->Resolve(false, "MayGCNow");
        }
      },
      [self, promise](ResponseRejectReason aReason) {
        self->mRequestingGC = false;
        promise->Reject(aReason, "MayGCNow");
      });
  return RefPtr<MayGCPromise>(promise.get());
}

void IdleSchedulerChild::StartedGC() {
  mRequestingGC = false;
  if (mDoingGC) return;
  if (CanSend()) (void)SendStartedGC();
  mDoingGC = true;
}

void IdleSchedulerChild::DoneGC() {
  if (!mDoingGC) return;
  if (CanSend()) (void)SendDoneGC();
  mDoingGC = false;
}

void InstallIdleSchedulerClient() {
  // Starts from the installed hooks so that only this one entry changes.
  IdleSchedulerHooks hooks = IdleSchedulerSeam().Get();
  hooks.mainThreadClient = MainThreadClient;
  IdleSchedulerSeam().Install(hooks);
}

}  // namespace halvane::ipc
