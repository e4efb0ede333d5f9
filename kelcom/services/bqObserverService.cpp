/*
 * Keeps a list of observers per topic string and calls them synchronously on the main thread. A
 * slot holds either the observer itself or its weak reference, and mIsWeak says which. Notifying
 * and enumerating work on a snapshot from LiveSnapshot, which also drops dead slots. One instance
 * is cached for the process behind a lock and made on first lookup; once Shutdown has set
 * mShuttingDown, adding, removing and notifying are refused. The service also reports its
 * reference counts to the memory reporter manager, with which it registers on a later main-thread
 * turn.
 */
#include "kelcom/services/bqObserverService.h"

#include <stdlib.h>
#include <string.h>

#include "kelcom/containers/bqArray.h"
#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/RunnableBase.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/Locks.h"

using halvane::LogLevel;
using halvane::detail::bqTopicObservers;
using halvane::detail::ObserverSlot;

namespace {

halvane::LazyLogModuleHandle sObserverServiceLog("ObserverService");

#define OBSERVER_LOG(...) HLV_LOG(sObserverServiceLog, LogLevel::Debug, __VA_ARGS__)

// The process type is read once; 0 = not read yet, 1 = parent or other, 2 = content.
uint8_t sProcessTypeState = 0;

bool IsContentProcess() {
  if (sProcessTypeState == 0) {
    // The hook's answer is folded into 1 or 2 so that 0 stays free for "not read yet"; an answer
    // of 0 is stored as 1.
    sProcessTypeState = halvane::GetServicesHooks().currentProcessType() == 2 ? 2 : 1;
  }
  return sProcessTypeState == 2;
}

}  // namespace

namespace halvane::detail {

bqTopicObservers::bqTopicObservers(const char* aTopic) : mTopic(strdup(aTopic)) {
  HLV_RELEASE_ASSERT(mTopic, "Out of memory copying an observer topic");
}

bqTopicObservers::bqTopicObservers(bqTopicObservers&& aOther)
    : mTopic(aOther.mTopic), mObservers(std::move(aOther.mObservers)) {
  // The source gives up the string, since both destructors call free and the block must be freed
  // only once.
  aOther.mTopic = nullptr;
}

bqTopicObservers::~bqTopicObservers() { free(mTopic); }

bool bqTopicObservers::KeyEquals(const char* aTopic) const { return strcmp(mTopic, aTopic) == 0; }

// Must agree with KeyEquals: both compare bytes up to the terminating zero, case included, so
// equal topics get equal hashes. A step rotates the hash left by 5 bits, mixes in one byte and
// multiplies modulo 2^32; "a" gives 0x61 * 0x9E3779B9 = 0xF3051F19, and the empty topic gives 0.
uint32_t bqTopicObservers::HashKey(const char* aTopic) {
  uint32_t hash = 0;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(aTopic); *c; ++c) {
    hash = (((hash << 5) | (hash >> 27)) ^ *c) * 0x9E3779B9u;
  }
  return hash;
}

}  // namespace halvane::detail

bqObserverService::bqObserverService() = default;

bqObserverService::~bqObserverService() { Shutdown(); }

bqresult bqObserverService::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(kIID)) {
    AddRef();
    *aResult = this;
    return BQ_OK;
  }
  return TableDrivenQueryInterface(
      this, aIID, aResult,
      ::detail::InterfaceTableFor<bqObserverService, bqIObserverService, bqIMemoryReporter>(this));
}
BQ_IMPL_ADDREF(bqObserverService)
BQ_IMPL_RELEASE(bqObserverService)

namespace {

// Holds the service until it runs (or is dropped unrun).
class RegisterReporterRunnable final : public halvane::RunnableBase {
 public:
  explicit RegisterReporterRunnable(bqObserverService* aService) : mService(aService) {}
  bqresult Run() override {
    mService->RegisterReporter();
    return BQ_OK;
  }

 private:
  RefPtr<bqObserverService> mService;
};

}  // namespace

bqresult bqObserverService::Create(const bqIID& aIID, void** aResult) {
  OBSERVER_LOG("bqObserverService::Create()");
  RefPtr<bqObserverService> service = new bqObserverService();
  // The memory reporter manager may itself be under construction now: register on a later turn.
  // Without an event loop there is no manager to register with either.
  RefPtr<bqIRunnable> registration = new RegisterReporterRunnable(service);
  (void)halvane::GetMainThreadEventHooks().dispatchToMainThread(registration.get());
  // QueryInterface adds the caller's reference; the local one goes on return.
  return service->QueryInterface(aIID, aResult);
}

// The shared prologue after the log line: thread, shutdown, then the required pointer.
bqresult bqObserverService::CheckUsable(const void* aRequired) const {
  if (!BQ_IsMainThread()) {
    HLV_CRASH("Using observer service off the main thread!");
  }
  // The order shows in the result: after Shutdown a null topic gives
  // BQ_ERROR_ILLEGAL_DURING_SHUTDOWN, not BQ_ERROR_INVALID_ARG.
  if (mShuttingDown) {
    return BQ_ERROR_ILLEGAL_DURING_SHUTDOWN;
  }
  if (!aRequired) {
    return BQ_ERROR_INVALID_ARG;
  }
  return BQ_OK;
}

bool bqObserverService::IsRefusedInThisProcess(const char* aTopic) {
  // The 8 is the length of "http-on-", so just the prefix is compared. In a content process
  // "http-on-modify-request" is refused and "http-on-stop-request" is let through.
  if (!IsContentProcess() || strncmp(aTopic, "http-on-", 8) != 0) {
    return false;
  }
  static const char* const kAllowedInContent[] = {
      "http-on-opening-request", "http-on-failed-opening-request",  "http-on-before-stop-request",
      "http-on-stop-request",    "http-on-resource-cache-response",
  };
  for (const char* allowed : kAllowedInContent) {
    if (strcmp(aTopic, allowed) == 0) {
      return false;
    }
  }
  return true;
}

bqresult bqObserverService::AddObserver(bqIObserver* aObserver, const char* aTopic,
                                        bool aOwnsWeak) {
  // Logged before the checks, so the topic may still be null, and a null pointer must not reach
  // %s.
  OBSERVER_LOG("bqObserverService::AddObserver(%p: %s, %s)", static_cast<void*>(aObserver),
               aTopic ? aTopic : "(null)", aOwnsWeak ? "weak" : "strong");
  bqresult rv = CheckUsable(aTopic);
  if (BQ_SUCCEEDED(rv) && !aObserver) {
    rv = BQ_ERROR_INVALID_ARG;
  }
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (IsRefusedInThisProcess(aTopic)) {
    halvane::GetServicesHooks().logScriptWarning(
        "http-on-* observers only work in the parent process", "chrome javascript");
    return BQ_ERROR_NOT_IMPLEMENTED;
  }

  ObserverSlot slot;
  if (aOwnsWeak) {
    // An observer that cannot be held weakly is refused, never held strongly instead.
    bqresult weakRv = BQ_OK;
    bqCOMPtr<bqIWeakReference> weak = GetWeakReferenceViaQuery(aObserver, &weakRv);
    if (BQ_FAILED(weakRv)) {
      return weakRv;
    }
    if (!weak) {
      return BQ_ERROR_FAILURE;
    }
    // The slot keeps the weak reference object, not the observer. The flag must be set with it,
    // since LiveSnapshot casts the pointer by that flag.
    slot.mPointer = weak.get();
    slot.mIsWeak = true;
  } else {
    slot.mPointer = aObserver;
  }

  // Done after the refusals above, because an entry stays until Shutdown and makes
  // HasObserversForTopic true.
  bqTopicObservers* entry = mTopics.PutEntry(aTopic, halvane::fallible);
  if (!entry) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  // Appending keeps the list oldest first, which LiveSnapshot relies on. There is no search for an
  // existing slot, so an observer added twice is called twice.
  entry->mObservers.AppendElement(std::move(slot));
  return BQ_OK;
}

bqresult bqObserverService::RemoveObserver(bqIObserver* aObserver, const char* aTopic) {
  OBSERVER_LOG("bqObserverService::RemoveObserver(%p: %s)", static_cast<void*>(aObserver),
               aTopic ? aTopic : "(null)");
  bqresult rv = CheckUsable(aTopic);
  if (BQ_SUCCEEDED(rv) && !aObserver) {
    rv = BQ_ERROR_INVALID_ARG;
  }
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bqTopicObservers* entry = mTopics.GetEntry(aTopic);
  if (!entry) {
    return BQ_ERROR_FAILURE;
  }
  bqTArray<ObserverSlot>& slots = entry->mObservers;
  // One call removes one slot, the oldest strong match first, so an observer added twice needs two
  // calls. The entry stays even when its list becomes empty, so the topic still counts as known.
  for (uint32_t i = 0; i < slots.Length(); ++i) {
    if (!slots[i].mIsWeak && slots[i].mPointer.get() == static_cast<bqISupports*>(aObserver)) {
      slots.RemoveElementAt(i);
      return BQ_OK;
    }
  }
  bqCOMPtr<bqISupportsWeakReference> weakSource;
  // An observer without weak reference support cannot have a weak slot, as AddObserver refuses it,
  // so nothing is left to find.
  if (BQ_FAILED(CallQueryInterface(aObserver, getter_AddRefs(weakSource)))) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCOMPtr<bqIWeakReference> weak;
  rv = weakSource->GetWeakReference(getter_AddRefs(weak));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  for (uint32_t i = 0; i < slots.Length(); ++i) {
    // Matches the weak reference object by address, so the observer must hand out the same one as
    // at registration.
    if (slots[i].mIsWeak && slots[i].mPointer.get() == static_cast<bqISupports*>(weak.get())) {
      slots.RemoveElementAt(i);
      return BQ_OK;
    }
  }
  return BQ_ERROR_INVALID_ARG;
}

// Fills aResult with strong references to the live observers, newest first, and removes the slots
// whose referent is gone. With slots [A, dead, C] the result is [C, A] and the slots become [A,
// C].
void bqObserverService::LiveSnapshot(bqTopicObservers* aEntry,
                                     bqTArray<bqCOMPtr<bqIObserver>>* aResult) {
  bqTArray<ObserverSlot>& slots = aEntry->mObservers;
  aResult->SetCapacity(slots.Length());
  // Counting down keeps the lower indexes valid when a slot is removed. The test comes before the
  // decrement, so an empty list skips the loop despite the unsigned index.
  for (uint32_t i = slots.Length(); i-- > 0;) {
    ObserverSlot& slot = slots[i];
    bqCOMPtr<bqIObserver> live;
    if (slot.mIsWeak) {
      // A failed query leaves the pointer null, which is checked below.
      (void)QueryWeakReferent(static_cast<bqIWeakReference*>(slot.mPointer.get()),
                              getter_AddRefs(live));
    } else if (slot.mPointer) {
      // Registered as a bqIObserver, so the pointer is one.
      live = static_cast<bqIObserver*>(slot.mPointer.get());
    }
    if (live) {
      aResult->AppendElement(std::move(live));
    } else {
      slots.RemoveElementAt(i);
    }
  }
}

bqresult bqObserverService::NotifyObservers(bqISupports* aSubject, const char* aTopic,
                                            const char16_t* aData) {
  OBSERVER_LOG("bqObserverService::NotifyObservers(%s)", aTopic ? aTopic : "(null)");
  bqresult rv = CheckUsable(aTopic);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // The topic is the text of the profiler marker of this pass; a string that long cannot be one.
  const bqDependentCString markerText(aTopic);
  (void)markerText;
  bqTopicObservers* entry = mTopics.GetEntry(aTopic);
  if (!entry) {
    return BQ_OK;
  }
  // Observers run from a private snapshot, so they may add, remove and notify freely; the
  // snapshot's references keep every observer of this pass alive until it ends.
  bqTArray<bqCOMPtr<bqIObserver>> snapshot;
  // The entry must not be used after this line, since observers may change the table. An observer
  // added during the pass is first called by a later one; an observer removed during it is still
  // called.
  LiveSnapshot(entry, &snapshot);
  for (const bqCOMPtr<bqIObserver>& observer : snapshot) {
    // A callback's failure is its own; the caller has nothing to undo.
    (void)observer->Observe(aSubject, aTopic, aData);
  }
  return BQ_OK;
}

bool bqObserverService::HasObserversForTopic(const char* aTopic) {
  // Entries outlive their observers: neither RemoveObserver nor LiveSnapshot deletes an emptied
  // one.
  return aTopic && mTopics.GetEntry(aTopic) != nullptr;
}

bqresult bqObserverService::EnumerateObservers(const char* aTopic, bqISimpleEnumerator** aResult) {
  OBSERVER_LOG("bqObserverService::EnumerateObservers(%s)", aTopic ? aTopic : "(null)");
  bqresult rv = CheckUsable(aTopic);
  if (BQ_SUCCEEDED(rv) && !aResult) {
    rv = BQ_ERROR_INVALID_ARG;
  }
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bqTopicObservers* entry = mTopics.GetEntry(aTopic);
  if (!entry) {
    *aResult = MakeEmptyEnumerator().forget();
    return BQ_OK;
  }
  bqTArray<bqCOMPtr<bqIObserver>> snapshot;
  LiveSnapshot(entry, &snapshot);
  bqCOMArray<bqISupports> elements;
  for (const bqCOMPtr<bqIObserver>& observer : snapshot) {
    elements.AppendObject(observer.get());
  }
  *aResult = MakeArrayEnumerator(elements, bqIObserver::kIID).forget();
  return BQ_OK;
}

bqresult bqObserverService::UnmarkObserverScriptWrappers() {
  // CheckUsable does not fit here: there is no pointer to require, and passing null would fail.
  if (!BQ_IsMainThread()) {
    HLV_CRASH("Using observer service off the main thread!");
  }
  if (mShuttingDown) {
    return BQ_ERROR_ILLEGAL_DURING_SHUTDOWN;
  }
  // The references are gathered first, so the hook runs when the table is no longer being
  // iterated, and they keep the observers alive meanwhile.
  bqTArray<RefPtr<bqISupports>> strong;
  for (auto iter = mTopics.Iter(); !iter.Done(); iter.Next()) {
    const bqTArray<ObserverSlot>& slots = iter.Get()->mObservers;
    for (uint32_t i = slots.Length(); i-- > 0;) {
      if (!slots[i].mIsWeak && slots[i].mPointer) {
        strong.AppendElement(slots[i].mPointer);
      }
    }
  }
  for (const RefPtr<bqISupports>& observer : strong) {
    halvane::GetServicesHooks().unmarkGrayWrapper(observer.get());
  }
  return BQ_OK;
}

void bqObserverService::Shutdown() {
  if (mShuttingDown) {
    return;
  }
  mShuttingDown = true;
  // Not registered (no manager, or shut down before the registration ran) is fine here.
  (void)halvane::GetServicesHooks().removeWeakMemoryReporter(this);
  // Releasing an observer may run its destructor, which may call back into this service; the
  // flag is already set and the table is taken out of the object first.
  bqTHashtable<bqTopicObservers> topics(std::move(mTopics));
  topics.Clear();
}

namespace {

// Carries one notification to the time when script may run. It keeps references to the service and
// the subject and has its own strings, since the caller's pointers need not last until Run.
class NotifyWhenScriptSafeRunnable final : public halvane::RunnableBase {
 public:
  NotifyWhenScriptSafeRunnable(bqIObserverService* aService, bqISupports* aSubject,
                               const char* aTopic, const char16_t* aData)
      : mService(aService), mSubject(aSubject) {
    mTopic.AssignChars(aTopic);
    if (aData) {
      mData.AssignChars(aData);
    } else {
      // Null data is kept as a void string, so that Run can pass null again and not an empty text.
      mData.SetVoid(true);
    }
  }

  bqresult Run() override {
    const char16_t* data = mData.IsVoid() ? nullptr : mData.get();
    return mService->NotifyObservers(mSubject, mTopic.get(), data);
  }

 private:
  bqCOMPtr<bqIObserverService> mService;
  bqCOMPtr<bqISupports> mSubject;
  bqCString mTopic;
  bqString mData;
};

}  // namespace

void bqObserverService::NotifyWhenSafeForScript(bqIObserverService* aService, bqISupports* aSubject,
                                                const char* aTopic, const char16_t* aData) {
  const halvane::ServicesHooks& hooks = halvane::GetServicesHooks();
  // Here the observers have run before the method returns; on the queued path below they may not
  // have, so a caller must not count on their effects.
  if (hooks.isSafeToRunScript()) {
    // An observer's failure does not concern the notifier.
    (void)aService->NotifyObservers(aSubject, aTopic, aData);
    return;
  }
  RefPtr<bqIRunnable> runnable =
      new NotifyWhenScriptSafeRunnable(aService, aSubject, aTopic, aData);
  hooks.addScriptRunner(runnable.get());
}

void bqObserverService::RegisterReporter() {
  // A registration after Shutdown would never be taken back, since Shutdown removes the reporter
  // just once.
  if (mShuttingDown) {
    return;
  }
  // Without a manager nobody asks for the reports.
  (void)halvane::GetServicesHooks().addWeakMemoryReporter(this);
}

// Counts the slots in one pass over the table, then reports the suspect topics and last the three
// totals. Dead weak slots are counted, not removed as in LiveSnapshot.
bqresult bqObserverService::CollectReports(bqIHandleReportCallback* aHandleReport,
                                           bqISupports* aData, bool) {
  auto report = [&](const bqACString& aPath, int64_t aAmount, const char* aDescription) {
    // A callback's failure does not stop the other reports.
    (void)aHandleReport->Callback(bqCString(), aPath, bqIMemoryReporter::KIND_OTHER,
                                  bqIMemoryReporter::UNITS_COUNT, aAmount, bqCString(aDescription),
                                  aData);
  };
  struct Suspect {
    const char* mTopic;
    uint32_t mReferents;
  };
  bqTArray<Suspect> suspects;
  int64_t strong = 0;
  int64_t weakAlive = 0;
  int64_t weakDead = 0;
  for (auto iter = mTopics.Iter(); !iter.Done(); iter.Next()) {
    uint32_t topicStrong = 0, topicAlive = 0, topicDead = 0;
    for (const ObserverSlot& slot : iter.Get()->mObservers) {
      if (!slot.mIsWeak) {
        ++topicStrong;
        continue;
      }
      bqCOMPtr<bqIObserver> referent;
      // A failed query leaves the pointer null, which is checked below.
      (void)QueryWeakReferent(static_cast<bqIWeakReference*>(slot.mPointer.get()),
                              getter_AddRefs(referent));
      ++(referent ? topicAlive : topicDead);
    }
    strong += topicStrong;
    weakAlive += topicAlive;
    weakDead += topicDead;
    const uint32_t total = topicStrong + topicAlive + topicDead;
    // The total must exceed the limit, and dead slots count too: 2 strong, 1 live and 1 dead make
    // 4.
    if (total > kSuspectReferentCount) {
      suspects.AppendElement(Suspect{iter.Get()->mTopic, total});
    }
  }
  for (const Suspect& suspect : suspects) {
    bqCString path;
    path.AssignLiteral("observer-service-suspect/referent(topic=");
    path.AppendChars(suspect.mTopic);
    path.AppendChars(")");
    report(path, suspect.mReferents,
           "A topic with a suspiciously large number of referents.  This may be symptomatic of a "
           "leak if the number of referents is high with respect to the number of windows.");
  }
  report(bqCString("observer-service/referent/strong"), strong,
         "The number of strong references held by the observer service.");
  report(bqCString("observer-service/referent/weak/alive"), weakAlive,
         "The number of weak references held by the observer service that are still alive.");
  report(bqCString("observer-service/referent/weak/dead"), weakDead,
         "The number of weak references held by the observer service that are dead.");
  return BQ_OK;
}

namespace halvane::services {

namespace {

// The process's service. Set once on first lookup; cleared (never recreated) at shutdown.
struct ServiceCache {
  halvane::detail::MutexImpl mLock;  // guards mService and mShutDown
  // Owns one reference, taken over from Create and given up in DropService.
  bqObserverService* mService = nullptr;
  bool mShutDown = false;
};

ServiceCache& Cache() {
  // Allocated once and not deleted, so a lookup late in process exit still finds the lock.
  static ServiceCache* sCache = new ServiceCache();
  return *sCache;
}

}  // namespace

bqCOMPtr<bqIObserverService> GetObserverServiceInstance() {
  ServiceCache& cache = Cache();
  halvane::detail::MutexAutoLock lock(cache.mLock);
  // If Create fails, both fields stay unset, so the next lookup tries again.
  if (!cache.mService && !cache.mShutDown) {
    void* created = nullptr;
    if (BQ_SUCCEEDED(bqObserverService::Create(bqIObserverService::kIID, &created))) {
      // The void pointer was filled in for bqIObserverService, so it must go back to that type
      // before the cast down; with several bases a direct cast could give a wrong address.
      cache.mService = static_cast<bqObserverService*>(static_cast<bqIObserverService*>(created));
    }
  }
  // The caller's reference is taken under the lock, so DropService cannot release the cached one
  // between the read and the AddRef.
  bqCOMPtr<bqIObserverService> result = cache.mService;
  return result;
}

static void DropService(bool aShutDownForGood) {
  ServiceCache& cache = Cache();
  bqObserverService* service;
  {
    halvane::detail::MutexAutoLock lock(cache.mLock);
    service = cache.mService;
    cache.mService = nullptr;
    cache.mShutDown = aShutDownForGood;
  }
  // Runs outside the lock, because releasing observers may run destructors that look up the
  // service and need the same lock. Others may still hold references; the object then lives on but
  // refuses calls.
  if (service) {
    service->Shutdown();
    service->Release();
  }
}

void ShutdownObserverService() { DropService(true); }

// Also lifts an earlier permanent shutdown, since mShutDown becomes false and the next lookup
// makes a new service.
void detail::ResetObserverServiceForTesting() { DropService(false); }

void detail::ResetProcessTypeCacheForTesting() { sProcessTypeState = 0; }

}  // namespace halvane::services
