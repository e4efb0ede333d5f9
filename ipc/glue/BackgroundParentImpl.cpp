// The parent's background thread, its starter actors and per-thread parent actors, and their
// orderly shutdown. Threads: set-up, shutdown, the timer and every decrement of the live-actor
// count run on the main thread; binding, handlers, ActorDestroy and every use of the live-actor
// list run on the background thread. The list is created before the thread can see it and freed
// only after the thread has been joined.
#include <string.h>

#include <utility>

#include "ipc/generated/PBackgroundStarterParent.h"
#include "ipc/glue/BackgroundImpl.h"
#include "ipc/glue/MessageResult.h"
#include "ipc/glue/PrincipalInfoUtils.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/RandomNum.h"

namespace halvane::ipc {

namespace {

constexpr char kShutdownTopic[] = "kelcom-shutdown-threads";
constexpr uint32_t kShutdownTimerMs = 10000;
constexpr uint32_t kBackgroundThreadStack = 0x40000;

using LiveActorList = bqTArray<IProtocol*>;

// Main thread.
RefPtr<bqIThread> sBackgroundThread;
RefPtr<bqTimer> sShutdownTimer;
LiveActorList* sLiveActors = nullptr;
bool sShutdownHasStarted = false;
bool sObserverRegistered = false;
// Main and background thread.
std::atomic<int64_t> sLiveActorCount{0};
// Set by the background thread's first event.
thread_local bool tIsBackgroundThread = false;

void RemoveFromList(LiveActorList*& aList, IProtocol* aActor) {
  if (!aList) return;
  (void)aList->RemoveElement(aActor);  // absent only for an actor that was never listed
  aList = nullptr;
}

void DecrementOnMainThread(const char* aName, RefPtr<IProtocol> aActor) {
  (void)DispatchToMainThread(NewRunnableFunction(aName, [actor = std::move(aActor)]() mutable {
    --sLiveActorCount;
    actor = nullptr;  // the initial reference; the last one deletes
  }));                // fails only once the main thread has gone, when nothing is counted any more
}

class ParentImpl;

class BackgroundStarterParent final : public PBackgroundStarterParent {
 public:
  BackgroundStarterParent(ContentProcessHandle* aContent, bool aCrossProcess)
      : mCrossProcess(aCrossProcess), mContent(aContent) {}

  IPCResult RecvInitBackground(UntypedEndpoint&& aEndpoint) override;
  void ActorDestroy(DestroyReason) override {
    RemoveFromList(mLiveActors, this);
    DecrementOnMainThread("BackgroundStarterParent::ActorDestroy", nullptr);
  }

  const bool mCrossProcess;
  const RefPtr<ContentProcessHandle> mContent;
  LiveActorList* mLiveActors = nullptr;
};

class ParentImpl final : public BackgroundParentActor {
 public:
  ParentImpl(ContentProcessHandle* aContent, bool aCrossProcess)
      : BackgroundParentActor(aContent, aCrossProcess) {}

  void ActorDestroy(DestroyReason) override {
    RemoveFromList(mLiveActors, this);
    // The count drops once the channel's own work on this thread has finished.
    // Takes over the creation reference that RecvInitBackground left with the actor.
    RefPtr<IProtocol> self = RefPtr<IProtocol>::dont_AddRef(this);
    (void)WorkerThread()->Dispatch(
        NewRunnableFunction("ParentImpl::ActorDestroy",
                            [self = std::move(self)]() mutable {
                              DecrementOnMainThread("ParentImpl::ActorDestroy", std::move(self));
                            }),
        0);  // the thread runs its pending events before it is joined
  }

  LiveActorList* mLiveActors = nullptr;
};

// Every PBackgroundParent of this process is a BackgroundParentActor.
BackgroundParentActor* AsActor(PBackgroundParent* aActor) {
  return static_cast<BackgroundParentActor*>(aActor);
}

IPCResult BackgroundStarterParent::RecvInitBackground(UntypedEndpoint&& aEndpoint) {
  if (!aEndpoint.mChannelPort.IsValid()) {
    return IPCResult::FailWithReason(this, "RecvInitBackground",
                                     "Cannot initialize PBackground with invalid endpoint");
  }
  RefPtr<ParentImpl> actor = new ParentImpl(mContent, mCrossProcess);
  ++sLiveActorCount;
  if (!BindEndpoint(std::move(aEndpoint), actor, nullptr)) {
    DecrementOnMainThread("RecvInitBackground failed bind", std::move(actor));
    return IPCResult::Ok();
  }
  if (mCrossProcess && mLiveActors) {
    actor->mLiveActors = mLiveActors;
    mLiveActors->AppendElement(actor.get());
  }
  // The creation reference stays with the actor until its ActorDestroy gives it back.
  (void)actor.forget();
  return IPCResult::Ok();
}

class ShutdownObserver final : public bqIObserver {
  BQ_DECL_ISUPPORTS

 public:
  bqresult Observe(bqISupports*, const char*, const char16_t*) override;

 private:
  ~ShutdownObserver() = default;
};
BQ_IMPL_ISUPPORTS(ShutdownObserver, bqIObserver)

struct TimerClosure {
  RefPtr<bqIThread> mThread;
  LiveActorList* mLiveActors;
};

void ShutdownTimerCallback(bqITimer*, void* aClosure) {
  auto* closure = static_cast<TimerClosure*>(aClosure);
  // Keeps the spin going until the forced closes below have been accounted for.
  ++sLiveActorCount;
  LiveActorList* list = closure->mLiveActors;
  (void)closure->mThread->Dispatch(
      NewRunnableFunction("ShutdownTimerCallback",
                          [list] {
                            LiveActorList actors;
                            actors.AppendElements(list->Elements(), list->Length());
                            for (IProtocol* actor : actors) {
                              static_cast<ToplevelProtocolBase*>(actor)->Close();
                            }
                            (void)DispatchToMainThread(NewRunnableFunction(
                                "ShutdownTimerCallback done", [] { --sLiveActorCount; }));
                          }),
      0);  // the thread is alive until the spin ends
}

void ShutdownBackgroundThread();

bqresult ShutdownObserver::Observe(bqISupports*, const char*, const char16_t*) {
  ShutdownBackgroundThread();
  return BQ_OK;
}

}  // namespace

namespace {

void ShutdownBackgroundThread() {
  sShutdownHasStarted = true;
  ChildImplShutdown();
  RefPtr<bqTimer> timer = std::move(sShutdownTimer);
  if (!sBackgroundThread) return;
  RefPtr<bqIThread> thread = std::move(sBackgroundThread);
  LiveActorList* list = std::exchange(sLiveActors, nullptr);
  if (sLiveActorCount != 0) {
    TimerClosure closure{thread, list};
    if (timer) {
      (void)timer->InitWithNamedFuncCallback(ShutdownTimerCallback, &closure, kShutdownTimerMs,
                                             bqITimer::TYPE_ONE_SHOT,
                                             "ParentImpl::ShutdownTimerCallback");
    }
    SpinEventLoopUntil("ParentImpl::ShutdownBackgroundThread", [] { return sLiveActorCount == 0; });
    if (timer) (void)timer->Cancel();  // a timer that has fired cancels as a no-op
  }
  (void)thread->Shutdown();  // runs the thread's pending events, then joins it
  delete list;
}

}  // namespace

bool ContentProcessHandle::KillHard(const bqCString& aReason) {
  (void)aReason;
  HLV_NOTE_MISSING_NEIGHBOUR("content process termination");
  return false;
}

bool BackgroundParent::OpenStarter(ContentProcessHandle* aContent, UntypedEndpoint&& aEndpoint,
                                   bool aCrossProcess) {
  HLV_RELEASE_ASSERT(BQ_IsMainThread());
  if (!sBackgroundThread) {
    if (sShutdownHasStarted) return false;
    RefPtr<bqTimer> timer;
    if (!sShutdownTimer) {
      timer = NewTimerObjectFor(MainThreadObject());
      if (!timer) return false;
    }
    if (!sObserverRegistered) {
      bqCOMPtr<bqIObserverService> obs = services::GetObserverService();
      RefPtr<bqIObserver> observer = new ShutdownObserver();
      if (!obs || BQ_FAILED(obs->AddObserver(observer, kShutdownTopic, false))) return false;
      sObserverRegistered = true;
    }
    RefPtr<bqIThread> thread;
    ThreadCreationOptions options;
    options.stackSize = kBackgroundThreadStack;
    if (BQ_FAILED(BQ_NewNamedThread(bqCString("Roruri Background"), getter_AddRefs(thread),
                                    NewRunnableFunction("Background thread initialization",
                                                        [] { tIsBackgroundThread = true; }),
                                    options))) {
      return false;
    }
    sBackgroundThread = thread;
    sLiveActors = new LiveActorList();
    sLiveActors->SetCapacity(1);
    if (!sShutdownTimer) sShutdownTimer = std::move(timer);
  }

  ++sLiveActorCount;
  RefPtr<BackgroundStarterParent> starter = new BackgroundStarterParent(aContent, aCrossProcess);
  LiveActorList* list = sLiveActors;
  bqresult rv = sBackgroundThread->Dispatch(
      NewRunnableFunction("BackgroundStarterParent::ConnectActorRunnable",
                          [starter, endpoint = std::move(aEndpoint), list]() mutable {
                            if (!BindEndpoint(std::move(endpoint), starter, nullptr)) {
                              // An unbound starter is not live: nothing will destroy it.
                              DecrementOnMainThread("BackgroundStarterParent failed bind", nullptr);
                              return;
                            }
                            starter->mLiveActors = list;
                            list->AppendElement(starter.get());
                          }),
      0);
  if (BQ_FAILED(rv)) --sLiveActorCount;
  return true;
}

bool BackgroundParent::OpenStarterForContent(ContentProcessHandle* aContent,
                                             UntypedEndpoint&& aEndpoint) {
  return OpenStarter(aContent, std::move(aEndpoint), true);
}

bool BackgroundParent::IsBackgroundThread() { return tIsBackgroundThread; }

RefPtr<bqIThread> BackgroundParent::BackgroundThread() {
  // Read off the main thread only while the thread is running, when the static is stable.
  return sBackgroundThread;
}

bool BackgroundParent::IsCrossProcessActor(PBackgroundParent* aActor) {
  return AsActor(aActor)->IsCrossProcess();
}

ContentProcessHandle* BackgroundParent::ContentHandleOf(PBackgroundParent* aActor) {
  return AsActor(aActor)->ContentHandle();
}

RemoteTypeValidator* BackgroundParent::RemoteTypeValidatorOf(PBackgroundParent* aActor) {
  ContentProcessHandle* handle = ContentHandleOf(aActor);
  return handle ? handle->Validator() : nullptr;
}

uint64_t BackgroundParent::ChildIdOf(PBackgroundParent* aActor) {
  ContentProcessHandle* handle = ContentHandleOf(aActor);
  return handle ? handle->ChildId() : 0;
}

void BackgroundParent::RemoteTypeOf(PBackgroundParent* aActor, bqCString& aRemoteType) {
  RemoteTypeValidator* validator = RemoteTypeValidatorOf(aActor);
  if (!validator) {
    aRemoteType.SetVoid(true);
    return;
  }
  validator->GetRemoteType(aRemoteType);
}

void BackgroundParent::KillContentAsync(PBackgroundParent* aActor, const bqCString& aReason) {
  RefPtr<ContentProcessHandle> handle = ContentHandleOf(aActor);
  (void)DispatchToMainThread(
      NewRunnableFunction("BackgroundParent::KillContentAsync", [handle, reason = aReason] {
        if (handle) (void)handle->KillHard(reason);  // false: the process is gone already
      }));  // fails only once the main thread has gone, with the content processes
  if (aActor->CanSend()) aActor->Channel()->ForceConnectionError();
}

bool BackgroundParent::ValidatePrincipal(PBackgroundParent* aActor,
                                         permissions::bqIPrincipal* aPrincipal,
                                         PrincipalValidationOptions aOptions) {
  RefPtr<ContentProcessHandle> handle = ContentHandleOf(aActor);
  if (!handle) return true;
  RemoteTypeValidator* validator = handle->Validator();
  return validator && validator->Validate(aPrincipal, aOptions);
}

bool BackgroundParent::ValidatePrincipalInfo(PBackgroundParent* aActor, const PrincipalInfo& aInfo,
                                             PrincipalValidationOptions aOptions) {
  bqCOMPtr<permissions::bqIPrincipal> principal;
  if (BQ_FAILED(PrincipalInfoToPrincipal(aInfo, getter_AddRefs(principal)))) return false;
  return ValidatePrincipal(aActor, principal, aOptions);
}

int64_t BackgroundParent::LiveActorCountForTesting() { return sLiveActorCount; }

uint32_t BackgroundParent::ListedActorCountForTesting() {
  return sLiveActors ? uint32_t(sLiveActors->Length()) : 0;
}

void BackgroundParentActor::ProcessingError(int32_t aCode, const char* aReason) {
  if (aCode == MsgDropped || aCode == MsgValueError) return;
  if (!BackgroundParent::IsCrossProcessActor(this)) {
    GetActorLayerHooks().recordAnnotation("ipc_channel_error", aReason);
    HLV_CRASH("in-process BackgroundParent abort due to IPC error");
  }
  BackgroundParent::KillContentAsync(this, bqCString(aReason ? aReason : ""));
  if (CanSend()) Channel()->ForceConnectionError();
}

bool BindEndpoint(UntypedEndpoint&& aEndpoint, ToplevelProtocolBase* aActor,
                  bqISerialEventTarget* aTarget) {
  UntypedEndpoint endpoint = std::move(aEndpoint);
  if (!endpoint.mChannelPort.IsValid()) return false;
  return aActor->Open(std::move(endpoint.mChannelPort), endpoint.mChannelId,
                      endpoint.mOtherProcInfo, aTarget);
}

bool CreateEndpoints(EndpointProcInfo aParentInfo, EndpointProcInfo aChildInfo,
                     UntypedEndpoint* aParentEndpoint, UntypedEndpoint* aChildEndpoint) {
  RefPtr<NodeController> controller = NodeController::GetSingleton();
  if (!controller) return false;
  auto [parentPort, childPort] = controller->CreateOwnedPortPair();
  bqID id{};
  const uint64_t high = RandomUint64OrDie(), low = RandomUint64OrDie();
  id.m0 = uint32_t(high >> 32);
  id.m1 = uint16_t(high >> 16);
  id.m2 = uint16_t(high);
  memcpy(id.m3, &low, sizeof(low));
  *aParentEndpoint = UntypedEndpoint{std::move(parentPort), id, aParentInfo, aChildInfo};
  *aChildEndpoint = UntypedEndpoint{std::move(childPort), id, aChildInfo, aParentInfo};
  return true;
}

}  // namespace halvane::ipc
