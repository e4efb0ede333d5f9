// The child side of background connections: the process's starter, each thread's ChildImpl and
// its record in a portable-runtime thread-private slot, and the child-side shutdown. The starter
// lock guards only the current-starter pointer and is never held while endpoints are created,
// bound or posted.
#include <utility>

#include "ipc/generated/PBackgroundIDBFactoryChild.h"
#include "ipc/generated/PBackgroundIndexedDBUtilsChild.h"
#include "ipc/generated/PBackgroundLSObserverChild.h"
#include "ipc/generated/PBackgroundLSRequestChild.h"
#include "ipc/generated/PBackgroundLSSimpleRequestChild.h"
#include "ipc/generated/PBackgroundLocalStorageCacheChild.h"
#include "ipc/generated/PBackgroundSDBConnectionChild.h"
#include "ipc/generated/PBackgroundSessionStorageManagerChild.h"
#include "ipc/generated/PBackgroundSessionStorageServiceChild.h"
#include "ipc/generated/PBackgroundStarterChild.h"
#include "ipc/generated/PBackgroundStorageChild.h"
#include "ipc/generated/PBackgroundTestChild.h"
#include "ipc/generated/PBroadcastChannelChild.h"
#include "ipc/generated/PCacheChild.h"
#include "ipc/generated/PCacheStorageChild.h"
#include "ipc/generated/PCacheStreamControlChild.h"
#include "ipc/generated/PCamerasChild.h"
#include "ipc/generated/PClientManagerChild.h"
#include "ipc/generated/PCookieStoreChild.h"
#include "ipc/generated/PFetchChild.h"
#include "ipc/generated/PFileCreatorChild.h"
#include "ipc/generated/PFileSystemRequestChild.h"
#include "ipc/generated/PGamepadEventChannelChild.h"
#include "ipc/generated/PGamepadTestChannelChild.h"
#include "ipc/generated/PHttpBackgroundChannelChild.h"
#include "ipc/generated/PIdleSchedulerChild.h"
#include "ipc/generated/PLockManagerChild.h"
#include "ipc/generated/PMessagePortChild.h"
#include "ipc/generated/PQuotaChild.h"
#include "ipc/generated/PRemoteWorkerControllerChild.h"
#include "ipc/generated/PServiceWorkerChild.h"
#include "ipc/generated/PServiceWorkerContainerChild.h"
#include "ipc/generated/PServiceWorkerManagerChild.h"
#include "ipc/generated/PServiceWorkerRegistrationChild.h"
#include "ipc/generated/PSharedWorkerChild.h"
#include "ipc/generated/PTemporaryIPCBlobChild.h"
#include "ipc/generated/PUDPSocketChild.h"
#include "ipc/generated/PVsyncChild.h"
#include "ipc/glue/BackgroundImpl.h"
#include "ipc/glue/MessageResult.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/tasks/TaskQueue.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/ProcessTypeNames.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane::ipc {

// Made on first request by ConsumerLocalsForCurrentThread and deleted with the thread's record by
// DestroyThreadInfo, after the actor has had its chance to close.
struct BackgroundChild::ConsumerLocals {
  // The services' own per-thread objects; the first is destroyed with the record.
  struct Owned {
    // Virtual, because the record deletes the object through this base without knowing its real
    // type.
    virtual ~Owned() = default;
  };
  Owned* mFirst = nullptr;
  // The record does not own this one: its destructor leaves the pointer alone.
  void* mSecond = nullptr;
  ~ConsumerLocals() { delete mFirst; }
};

namespace {

// Stands for "Startup has not run yet". The entry points compare against it before they touch the
// slot.
constexpr uint32_t kNoIndex = UINT32_MAX;

// Carries what other threads need in order to open connections of their own. Both members are
// const, so any thread holding a reference may read them without the starter lock.
class BackgroundStarterChild final : public PBackgroundStarterChild {
 public:
  BackgroundStarterChild(EndpointProcInfo aOther, TaskQueue* aQueue)
      : mOtherProcInfo(aOther), mTaskQueue(aQueue) {}
  // The process at the other end. EnsureForCurrentThread uses it as the peer of the endpoints it
  // creates.
  const EndpointProcInfo mOtherProcInfo;
  // Binding, sending and closing of the starter all run as tasks on this queue, which keeps the
  // actor's own state on one sequence.
  const RefPtr<TaskQueue> mTaskQueue;
};

class ChildImpl final : public BackgroundChildActor {};

// What one thread keeps for its background connection. It is found through that thread's own slot,
// or sMainThreadInfo on the main thread, so it needs no lock.
struct ThreadInfo {
  RefPtr<ChildImpl> mActor;
  // Owned; a raw pointer that DestroyThreadInfo deletes by hand.
  BackgroundChild::ConsumerLocals* mConsumerLocals = nullptr;
};

// Atomic because Startup sets it while other threads may already be asking for the index.
std::atomic<uint32_t> sThreadPrivateIndex{kNoIndex};
// The main thread's record is not in the slot, so ChildImplShutdown destroys it and the slot's
// destructor has no part in that.
ThreadInfo* sMainThreadInfo = nullptr;  // main thread
std::atomic<detail::MutexImpl*> sStarterLock{nullptr};
RefPtr<BackgroundStarterChild> sStarter;  // guarded by StarterLock()
// Makes EnsureForCurrentThread return null on the main thread. Other threads do not look at it;
// shutdown stops them by taking the starter away.
bool sShutdownHasStarted = false;         // main thread
// Goes up when an endpoint is about to be queued for sending, so it counts attempts and not
// messages that arrived.
std::atomic<uint64_t> sInitBackgroundSent{0};

// Creates the lock on first use. Threads that arrive together may each build one, but a single
// compare-exchange succeeds and the losers delete theirs. The installed lock stays for good, so
// the returned reference remains valid.
detail::MutexImpl& StarterLock() {
  detail::MutexImpl* lock = sStarterLock.load(std::memory_order_acquire);
  if (lock) return *lock;
  auto* mine = new detail::MutexImpl();
  // On failure lock is updated to the pointer already installed, which is why the last line can
  // return it. The acquire and release ordering makes the mutex's construction visible to a thread
  // that loads the pointer.
  if (sStarterLock.compare_exchange_strong(lock, mine, std::memory_order_acq_rel)) return *mine;
  delete mine;  // another thread installed its lock first
  return *lock;
}

// Returns a counted reference, so the starter stays alive for the caller even if another thread
// replaces it once the lock is released.
RefPtr<BackgroundStarterChild> CurrentStarter() {
  detail::MutexAutoLock lock(StarterLock());
  return sStarter;
}

// Hands the close to the queue the starter is bound on. The closure holds the reference, so the
// actor lives at least until the task has run.
void CloseOnQueue(RefPtr<BackgroundStarterChild> aStarter) {
  // Read first, because aStarter is moved into the closure in the next statement.
  TaskQueue* queue = aStarter->mTaskQueue;
  (void)queue->Dispatch(NewRunnableFunction("BackgroundStarterChild close",
                                            [starter = std::move(aStarter)] { starter->Close(); }),
                        0);  // a background task queue accepts work until the pool ends
}

// Takes ownership of the record; null is accepted. The order is to close the actor, delete the
// service objects, then free the record, which releases its actor reference.
void DestroyThreadInfo(ThreadInfo* aInfo) {
  if (!aInfo) return;
  // A thread that ends without its event loop can no longer close on it; engine threads drop
  // their record while the loop still runs (see ThreadExitTask).
  if (aInfo->mActor && aInfo->mActor->WorkerThread() &&
      aInfo->mActor->WorkerThread()->IsOnCurrentThread()) {
    // Reached just when the actor has a worker thread and this is that thread. Otherwise the
    // record is freed and the actor is merely released.
    aInfo->mActor->Close();
  }
  // Deleting null does nothing, so a thread that never asked for these objects needs no check.
  delete aInfo->mConsumerLocals;
  delete aInfo;
}

// The slot's destructor, in the form the runtime expects. It gets the old value both when the slot
// is cleared and when a thread ends with it still set.
void ThreadInfoDestructor(void* aInfo) { DestroyThreadInfo(static_cast<ThreadInfo*>(aInfo)); }

// Drops an engine thread's record when the thread shuts down, while its event loop can still
// close the actor.
class ThreadExitTask final : public ShutdownTask {
  BQ_DECL_ISUPPORTS

 public:
  // Clears the slot early, so the slot's destructor has nothing left to free when the thread
  // really ends.
  void TargetShutdown() override { BackgroundChild::DropForCurrentThread(); }

 private:
  ~ThreadExitTask() = default;
};
BQ_IMPL_ISUPPORTS(ThreadExitTask, ShutdownTask)

ThreadInfo* CurrentThreadInfo() {
  // Callers check for kNoIndex first, since the slot read below needs a valid index.
  if (BQ_IsMainThread()) return sMainThreadInfo;
  return static_cast<ThreadInfo*>(KT_GetThreadPrivate(sThreadPrivateIndex));
}

// Takes the endpoint over, binds it on a fresh queue and makes the result the process's starter.
// Parent and content processes both come through here, and a second call replaces the first
// starter.
void BindStarter(UntypedEndpoint&& aEndpoint) {
  // The peer must be known: it is stored in the starter and used again for each thread's
  // connection.
  if (aEndpoint.mOtherProcInfo.IsInvalid()) {
    HLV_STOP_("HLV_RELEASE_ASSERT(mOtherProcInfo != EndpointProcInfo::Invalid())");
  }
  RefPtr<TaskQueue> queue = BQ_CreateBackgroundTaskQueue("PBackgroundStarter Queue");
  HLV_RELEASE_ASSERT(queue);  // the background pools run from start-up to the end
  // The peer is copied out here, before the endpoint is moved into the bind task.
  RefPtr<BackgroundStarterChild> starter =
      new BackgroundStarterChild(aEndpoint.mOtherProcInfo, queue);
  (void)queue->Dispatch(NewRunnableFunction("BackgroundStarterChild bind",
                                            [starter, endpoint = std::move(aEndpoint)]() mutable {
                                              (void)BindEndpoint(
                                                  std::move(endpoint), starter,
                                                  starter->mTaskQueue);  // a port is present
                                            }),
                        0);  // a new queue accepts work
  // Declared outside the locked block, so the replaced starter is closed, and its reference
  // dropped, after the lock has been released.
  RefPtr<BackgroundStarterChild> previous;
  {
    detail::MutexAutoLock lock(StarterLock());
    // Published after the bind task is queued. A thread that picks the starter up puts its send on
    // the same queue, so the send runs behind the bind.
    previous = std::exchange(sStarter, starter);
  }
  if (previous) CloseOnQueue(std::move(previous));
}

class ChildShutdownObserver final : public bqIObserver {
  BQ_DECL_ISUPPORTS

 public:
  // The arguments are ignored because the observer is registered for a single topic.
  bqresult Observe(bqISupports*, const char*, const char16_t*) override {
    ChildImplShutdown();
    return BQ_OK;
  }

 private:
  ~ChildShutdownObserver() = default;
};
BQ_IMPL_ISUPPORTS(ChildShutdownObserver, bqIObserver)

}  // namespace

void ChildImplShutdown() {
  // Covers a repeated call and a process where Startup never ran. There is nothing to tear down,
  // but the flag is still set.
  if (sShutdownHasStarted || sThreadPrivateIndex == kNoIndex) {
    sShutdownHasStarted = true;
    return;
  }
  RefPtr<BackgroundStarterChild> starter;
  {
    detail::MutexAutoLock lock(StarterLock());
    // Taking the reference out under the lock means that threads asking from now on find no
    // starter, while the close is queued with the lock free.
    starter = std::move(sStarter);
  }
  if (starter) CloseOnQueue(starter);
  // The global is emptied before the record is destroyed, so PeekForCurrentThread returns null,
  // not a dying actor, if it is called during the close.
  DestroyThreadInfo(std::exchange(sMainThreadInfo, nullptr));
  sShutdownHasStarted = true;
}

// Has to run on the main thread before background connections are used; until the index is set,
// the lookups return null.
void BackgroundChild::Startup() {
  uint32_t index = kNoIndex;
  const KTStatus status = KT_NewThreadPrivateIndex(&index, ThreadInfoDestructor);
  HLV_RELEASE_ASSERT(status == KT_SUCCESS, "KT_NewThreadPrivateIndex failed!");
  // Storing the index is what opens the other entry points, so it follows the check that the index
  // was really created.
  sThreadPrivateIndex = index;
  bqCOMPtr<bqIObserverService> observerService = services::GetObserverService();
  HLV_RELEASE_ASSERT(observerService);
  RefPtr<bqIObserver> observer = new ChildShutdownObserver();
  // At this topic the observer runs ChildImplShutdown, which queues the starter's close and drops
  // the main thread's record.
  const bqresult rv = observerService->AddObserver(observer, "kelcom-shutdown-threads", false);
  HLV_RELEASE_ASSERT(BQ_SUCCEEDED(rv));
  if (VRE_IsParentProcess()) {
    UntypedEndpoint parent, child;
    // The parent process talks to itself, so both ends name the current process. A content process
    // gets its starter through StartContentStarter instead.
    HLV_RELEASE_ASSERT(
        CreateEndpoints(EndpointProcInfo::Current(), EndpointProcInfo::Current(), &parent, &child));
    (void)BackgroundParent::OpenStarter(nullptr, std::move(parent), false);  // not looked at
    BindStarter(std::move(child));
  }
}

// Creates the pair in the content process, sends one end through the callback and binds the other
// here. If no pair can be made, the process is left without a starter, and a later
// EnsureForCurrentThread that needs one crashes.
void BackgroundChild::StartContentStarter(EndpointProcInfo aParent,
                                          bool (*aSendToParent)(UntypedEndpoint&& aEndpoint)) {
  UntypedEndpoint parent, child;
  if (!CreateEndpoints(aParent, EndpointProcInfo::Current(), &parent, &child)) return;
  (void)aSendToParent(std::move(parent));  // a lost starter leaves every thread without actor
  BindStarter(std::move(child));
}

// Returns the calling thread's actor and makes it on first use. The pointer is borrowed: the
// thread's record owns the reference, so it is good until that record is dropped. Many failures
// give null in the parent process and a crash in others.
PBackgroundChild* BackgroundChild::EnsureForCurrentThread() {
  const uint32_t index = sThreadPrivateIndex;
  if (index == kNoIndex) return nullptr;
  const bool onMain = BQ_IsMainThread();
  if (onMain && sShutdownHasStarted) return nullptr;
  ThreadInfo* info = CurrentThreadInfo();
  if (!info) {
    info = new ThreadInfo();
    if (onMain) {
      // The main thread's record goes into the global and needs no exit task, because shutdown
      // destroys it.
      sMainThreadInfo = info;
    } else if (KT_SetThreadPrivate(index, info) != KT_SUCCESS) {
      if (VRE_IsParentProcess()) {
        // The slot did not take the record, so no destructor would ever free it; it has to go
        // here.
        delete info;
        return nullptr;
      }
      HLV_CRASH("KT_SetThreadPrivate failed!");
    } else if (bqThread* thread = GetCurrentThreadIfRegistered()) {
      // Just threads known to the engine can register a task. On others the slot's destructor
      // frees the record at thread exit.
      RefPtr<ShutdownTask> task = new ThreadExitTask();
      // Without the task the record still goes when the thread exits, unclosed.
      (void)thread->RegisterShutdownTask(task);
    }
  }
  // A record may exist without an actor when an earlier call failed after creating it, for example
  // for want of a starter. Such a call goes on and tries again.
  if (info->mActor) return info->mActor;

  // The local reference matters: shutdown or a new starter may replace the global one while this
  // function is still using it.
  RefPtr<BackgroundStarterChild> starter = CurrentStarter();
  if (!starter) {
    if (VRE_IsParentProcess()) return nullptr;
    HLV_CRASH("No BackgroundStarterChild");
  }
  UntypedEndpoint parent, child;
  // One end stays on this thread; the other is for the starter's peer and travels there through
  // the starter.
  if (!CreateEndpoints(starter->mOtherProcInfo, EndpointProcInfo::Current(), &parent, &child)) {
    return nullptr;
  }
  RefPtr<ChildImpl> actor = new ChildImpl();
  // Binding comes before the actor is stored and before the other end is sent, so a failed bind
  // leaves the record empty and the other side untouched.
  if (!BindEndpoint(std::move(child), actor, nullptr)) {
    if (VRE_IsParentProcess()) return nullptr;
    HLV_CRASH("Failed to bind ChildImpl!");
  }
  info->mActor = actor;
  // A plain pointer is enough, since starter holds the queue for the rest of this function.
  TaskQueue* queue = starter->mTaskQueue;
  ++sInitBackgroundSent;
  (void)queue->Dispatch(
      NewRunnableFunction("SendInitBackground",
                          [starter, endpoint = std::move(parent)]() mutable {
                            // A starter that is not connected drops the endpoint, and with it
                            // this thread's connection.
                            (void)starter->SendInitBackground(std::move(endpoint));
                          }),
      0);  // the queue accepts work while the process runs
  // Does not wait for the other side: the endpoint may still be queued when the caller starts to
  // use the actor.
  return actor;
}

// Looks without creating. Null means that Startup has not run, that the thread has no record, or
// that its record has no actor.
PBackgroundChild* BackgroundChild::PeekForCurrentThread() {
  if (sThreadPrivateIndex == kNoIndex) return nullptr;
  ThreadInfo* info = CurrentThreadInfo();
  return info ? info->mActor.get() : nullptr;
}

void BackgroundChild::DropForCurrentThread() {
  const uint32_t index = sThreadPrivateIndex;
  // The main thread is left out because its record is not in the slot.
  if (index == kNoIndex || BQ_IsMainThread()) return;
  // With an empty slot there is nothing to do, which makes a second call harmless.
  if (KT_GetThreadPrivate(index)) {
    // The slot's destructor closes and frees the old record.
    (void)KT_SetThreadPrivate(index, nullptr);  // clearing a slot of this thread succeeds
  }
}

// Needs a record made by an earlier EnsureForCurrentThread on this thread, and returns null
// without one. An actor is not required. The result belongs to the record, so it must not be
// deleted or kept past it.
BackgroundChild::ConsumerLocals* BackgroundChild::ConsumerLocalsForCurrentThread() {
  if (sThreadPrivateIndex == kNoIndex) return nullptr;
  ThreadInfo* info = CurrentThreadInfo();
  if (!info) return nullptr;
  if (!info->mConsumerLocals) info->mConsumerLocals = new ConsumerLocals();
  return info->mConsumerLocals;
}

uint64_t BackgroundChild::InitBackgroundSentForTesting() { return sInitBackgroundSent; }

IPCResult BackgroundTestChild::Recv__delete__(const bqCString& aTestArg) {
  // The text given when the actor was made must come back unchanged with the delete message; a
  // difference stops the process.
  HLV_RELEASE_ASSERT(aTestArg == mTestArg, "BackgroundTest message was corrupted!");
  return IPCResult::Ok();
}

// A dropped message is ignored, and any other error ends the process. The range check comes before
// the code is turned into a name for the crash text.
void BackgroundChildActor::ProcessingError(int32_t aCode, const char* aReason) {
  if (aCode == MsgDropped) return;
  if (aCode < MsgNotKnown || aCode > MsgValueError) HLV_CRASH("Unknown error code!");
  // Recorded before the stop, as nothing after the stop runs. Unlike the crash text below, the
  // reason is passed on as it is, even when null.
  GetActorLayerHooks().recordAnnotation("ipc_channel_error", aReason);
  HLV_STOP_(HLV_CrashPrintf("%s: %s", MessageResultName(aCode), aReason ? aReason : ""));
}

PBackgroundTestChild* BackgroundChildActor::AllocPBackgroundTestChild(const bqCString& aTestArg) {
  // The text is kept by the actor for the comparison in Recv__delete__.
  // DeallocPBackgroundTestChild deletes the object.
  return new BackgroundTestChild(aTestArg);
}

PBackgroundIndexedDBUtilsChild* BackgroundChildActor::AllocPBackgroundIndexedDBUtilsChild() {
  // The code that uses this protocol constructs the actor itself and passes it in, so reaching
  // this allocator is a programming error. The crash does not return, hence no return statement.
  // The other crashing allocators follow the same rule.
  HLV_CRASH("PBackgroundIndexedDBUtilsChild actors should be manually constructed!");
}

PBackgroundLSObserverChild* BackgroundChildActor::AllocPBackgroundLSObserverChild(
    const uint64_t& aObserverId) {
  (void)aObserverId;
  HLV_CRASH("PBackgroundLSObserverChild actor should be manually constructed!");
}

PBackgroundLSRequestChild* BackgroundChildActor::AllocPBackgroundLSRequestChild(
    const ::halvane::ipc::LSRequestParams& aParams) {
  (void)aParams;
  HLV_CRASH("PBackgroundLSRequestChild actor should be manually constructed!");
}

PBackgroundLSSimpleRequestChild* BackgroundChildActor::AllocPBackgroundLSSimpleRequestChild(
    const ::halvane::ipc::LSSimpleRequestParams& aParams) {
  (void)aParams;
  HLV_CRASH("PBackgroundLSSimpleRequestChild actor should be manually constructed!");
}

PBackgroundLocalStorageCacheChild* BackgroundChildActor::AllocPBackgroundLocalStorageCacheChild(
    const ::halvane::ipc::PrincipalInfo& aPrincipalInfo, const bqCString& aOriginKey,
    const uint32_t& aPrivateBrowsingId) {
  (void)aPrincipalInfo;
  (void)aOriginKey;
  (void)aPrivateBrowsingId;
  HLV_CRASH("PBackgroundLocalStorageCacheChild actors should be manually constructed!");
}

PBackgroundStorageChild* BackgroundChildActor::AllocPBackgroundStorageChild(
    const bqString& aProfilePath, const uint32_t& aPrivateBrowsingId) {
  (void)aProfilePath;
  (void)aPrivateBrowsingId;
  HLV_CRASH("PBackgroundStorageChild actors should be manually constructed!");
}

PCamerasChild* BackgroundChildActor::AllocPCamerasChild() {
  // Makes no actor: the request is noted and the caller gets null. The allocators below that
  // return null behave the same way.
  HLV_NOTE_MISSING_NEIGHBOUR("PCamerasChild actors");
  return nullptr;
}

PBroadcastChannelChild* BackgroundChildActor::AllocPBroadcastChannelChild(
    const ::halvane::ipc::PrincipalInfo& aPrincipalInfo, const bqCString& aOrigin,
    const bqString& aChannel) {
  (void)aPrincipalInfo;
  (void)aOrigin;
  (void)aChannel;
  HLV_NOTE_MISSING_NEIGHBOUR("PBroadcastChannelChild actors");
  return nullptr;
}

PCookieStoreChild* BackgroundChildActor::AllocPCookieStoreChild() {
  HLV_NOTE_MISSING_NEIGHBOUR("PCookieStoreChild actors");
  return nullptr;
}

PServiceWorkerManagerChild* BackgroundChildActor::AllocPServiceWorkerManagerChild() {
  HLV_NOTE_MISSING_NEIGHBOUR("PServiceWorkerManagerChild actors");
  return nullptr;
}

PMessagePortChild* BackgroundChildActor::AllocPMessagePortChild(const ::bqID& aUUID,
                                                                const ::bqID& aDestinationUUID,
                                                                const uint32_t& aSequenceID) {
  (void)aUUID;
  (void)aDestinationUUID;
  (void)aSequenceID;
  HLV_NOTE_MISSING_NEIGHBOUR("PMessagePortChild actors");
  return nullptr;
}

PSharedWorkerChild* BackgroundChildActor::AllocPSharedWorkerChild(
    const ::halvane::ipc::RemoteWorkerData& aData, const uint64_t& aWindowId,
    const ::halvane::ipc::MessagePortIdentifier& aPortIdentifier) {
  (void)aData;
  (void)aWindowId;
  (void)aPortIdentifier;
  HLV_NOTE_MISSING_NEIGHBOUR("PSharedWorkerChild actors");
  return nullptr;
}

PTemporaryIPCBlobChild* BackgroundChildActor::AllocPTemporaryIPCBlobChild() {
  HLV_CRASH("This is not supposed to be called.");
}

PFileCreatorChild* BackgroundChildActor::AllocPFileCreatorChild(
    const bqString& aFullPath, const bqString& aType, const bqString& aName,
    const std::optional<int64_t>& aLastModified, const bool& aExistenceCheck,
    const bool& aIsFromBqIFile) {
  (void)aFullPath;
  (void)aType;
  (void)aName;
  (void)aLastModified;
  (void)aExistenceCheck;
  (void)aIsFromBqIFile;
  HLV_NOTE_MISSING_NEIGHBOUR("PFileCreatorChild actors");
  return nullptr;
}

RefPtr<PCacheChild> BackgroundChildActor::AllocPCacheChild() {
  // This protocol and the stream control one below are reference counted. The actor is handed out
  // in a RefPtr, and neither has a Dealloc method here.
  return RefPtr<PCacheChild>(new PCacheChild());
}

RefPtr<PCacheStreamControlChild> BackgroundChildActor::AllocPCacheStreamControlChild() {
  return RefPtr<PCacheStreamControlChild>(new PCacheStreamControlChild());
}

void BackgroundChildActor::DeallocPBackgroundIndexedDBUtilsChild(
    PBackgroundIndexedDBUtilsChild* aActor) {
  // The matching allocator crashes, so an actor that arrives here was made by hand; it must have
  // come from new, because this deletes it.
  delete aActor;
}

void BackgroundChildActor::DeallocPBackgroundLSObserverChild(PBackgroundLSObserverChild* aActor) {
  delete aActor;
}

void BackgroundChildActor::DeallocPBackgroundLSRequestChild(PBackgroundLSRequestChild* aActor) {
  delete aActor;
}

void BackgroundChildActor::DeallocPBackgroundLSSimpleRequestChild(
    PBackgroundLSSimpleRequestChild* aActor) {
  delete aActor;
}

void BackgroundChildActor::DeallocPBackgroundLocalStorageCacheChild(
    PBackgroundLocalStorageCacheChild* aActor) {
  delete aActor;
}

void BackgroundChildActor::DeallocPBackgroundStorageChild(PBackgroundStorageChild* aActor) {
  delete aActor;
}

void BackgroundChildActor::DeallocPBackgroundTestChild(PBackgroundTestChild* aActor) {
  // Frees what AllocPBackgroundTestChild created. The delete goes through the protocol's base
  // type, which therefore needs a virtual destructor.
  delete aActor;
}

void BackgroundChildActor::DeallocPBroadcastChannelChild(PBroadcastChannelChild* aActor) {
  delete aActor;
}

void BackgroundChildActor::DeallocPCookieStoreChild(PCookieStoreChild* aActor) { delete aActor; }

void BackgroundChildActor::DeallocPSharedWorkerChild(PSharedWorkerChild* aActor) { delete aActor; }

void BackgroundChildActor::DeallocPTemporaryIPCBlobChild(PTemporaryIPCBlobChild* aActor) {
  delete aActor;
}

void BackgroundChildActor::DeallocPFileCreatorChild(PFileCreatorChild* aActor) { delete aActor; }

void BackgroundChildActor::DeallocPMessagePortChild(PMessagePortChild* aActor) { delete aActor; }

// The allocator for this protocol returns null, and deleting null does nothing, so no check is
// needed.
void BackgroundChildActor::DeallocPCamerasChild(PCamerasChild* aActor) { delete aActor; }

void BackgroundChildActor::DeallocPServiceWorkerManagerChild(PServiceWorkerManagerChild* aActor) {
  delete aActor;
}
}  // namespace halvane::ipc
