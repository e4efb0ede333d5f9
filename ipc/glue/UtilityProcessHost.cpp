/*
 * Drives one child from launch to destruction and reports the outcome through a single promise.
 * Launch passes the preferences and arguments on; the channel's connect notice then hops to the
 * main thread, where InitAfterConnect opens the actor and sends the first messages. The promise
 * stays pending until ResolvePromise is called or a failure, close or shutdown rejects it, and the
 * first outcome wins. DestroyProcess clears the shared alive cell before it queues the host's
 * destruction, so callbacks still in flight find out that they must not touch the host.
 */
#include "ipc/glue/UtilityProcessHost.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "ipc/glue/UtilityProcessHooks.h"
#include "ipc/glue/UtilityProcessParent.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/ProcessTypeNames.h"

namespace halvane::ipc {

namespace {

LazyLogModuleHandle sUtilityLog("utilityproc");
#define UPH_LOG(...) HLV_LOG(sUtilityLog, LogLevel::Debug, __VA_ARGS__)

}  // namespace

// The promise exists from construction, so a failure before the first LaunchPromise call is kept
// for whoever asks later.
UtilityProcessHost::UtilityProcessHost(uint64_t aSandboxingKind, RefPtr<Listener> aListener)
    : OstrelChildProcessHost(PROCESS_TYPE_UTILITY),
      mListener(std::move(aListener)),
      mAliveCell(new AliveCell()),
      mReadyPromise(new LaunchPromiseType::Private("UtilityProcessHost")) {
  SetSandboxingKind(aSandboxingKind);
  UPH_LOG("[%p] UtilityProcessHost::UtilityProcessHost sandboxingKind=%llu", this,
          (unsigned long long)aSandboxingKind);
}

UtilityProcessHost::~UtilityProcessHost() {
  UPH_LOG("[%p] UtilityProcessHost::~UtilityProcessHost sandboxingKind=%llu", this,
          (unsigned long long)GetSandboxingKind());
  mReadyPromise = nullptr;
  mAliveCell = nullptr;
  mPrefHandles = nullptr;
  mActor = nullptr;
  mListener = nullptr;
}

bool UtilityProcessHost::Launch(ChildArgs aExtraOpts) {
  UPH_LOG("[%p] UtilityProcessHost::Launch", this);
  // The serializer stays in the member until InitAfterConnect, or until the launch fails, because
  // the child's arguments refer to its handles.
  mPrefHandles = std::make_unique<PrefHandleSerializer>();
  if (!mPrefHandles->SerializeForChild(PROCESS_TYPE_UTILITY, "")) {
    mPrefHandles = nullptr;
    return false;
  }
  AddPrefsHandlesToChildArgs(*mPrefHandles, aExtraOpts);
  // Kind 2 alone gets -pluginPath. A missing service or an empty path leaves the argument out and
  // the launch goes on.
  if (GetSandboxingKind() == 2) {
    bqCString path;
    if (!GetUtilityProcessHooks().widevineL1Path(&path)) {
      UPH_LOG("UtilityProcessHost=%p, Failed to get OstrelMediaPluginServiceParent!", this);
    } else if (!path.IsEmpty()) {
      UPH_LOG("UtilityProcessHost=%p, Set Widevine L1 path=%s", this, path.get());
      aExtraOpts.mArgs.push_back("-pluginPath");
      aExtraOpts.mArgs.push_back(std::string(path.get(), path.Length()));
    }
  }
  // The connect task acts only in phase Waiting, so the phase is set before the launch starts; a
  // refused launch moves it to Complete, and a late connect notice is then ignored.
  mPhase = LaunchPhase::Waiting;
  if (!AsyncLaunch(std::move(aExtraOpts))) {
    mPhase = LaunchPhase::Complete;
    mPrefHandles = nullptr;
    return false;
  }
  UPH_LOG("[%p] UtilityProcessHost::Launch launching async", this);
  return true;
}

RefPtr<UtilityProcessHost::LaunchPromiseType> UtilityProcessHost::LaunchPromise() {
  if (!mHandleCallbackAttached) {
    if (RefPtr<ProcessHandlePromise> handles = GetHandlePromise()) {
      RefPtr<AliveCell> alive = mAliveCell;
      handles->Then(bqThreadManager::get().MainThread(), "LaunchPromise",
                    [this, alive](ProcessHandlePromise::ResolveOrRejectValue&& aValue) {
                      // The alive test comes first because it reads the shared cell, not the host,
                      // which may be gone by now. A resolved handle does not resolve the launch
                      // promise: the child must still report in through ResolvePromise.
                      if (!alive->mAlive || mLaunchEnded) return;
                      mLaunchEnded = true;
                      if (aValue.IsReject()) RejectPromise(aValue.RejectValue());
                    });
    }
    mHandleCallbackAttached = true;
  }
  return RefPtr<LaunchPromiseType>(mReadyPromise.get());
}

void UtilityProcessHost::ResolvePromise() {
  UPH_LOG("[%p] UtilityProcessHost connected - resolving launch promise", this);
  // Guards against settling twice; once this has run, the RejectPromise calls made during Shutdown
  // and DestroyProcess change nothing for the waiters.
  if (!mPromiseSettled) {
    mReadyPromise->Resolve(true, "ResolvePromise");
    mPromiseSettled = true;
  }
  mLaunchEnded = true;
}

void UtilityProcessHost::RejectPromise(const base::LaunchError& aError) {
  UPH_LOG("[%p] UtilityProcessHost connection failed - rejecting launch promise", this);
  if (!mPromiseSettled) {
    mReadyPromise->Reject(base::LaunchError(aError), "RejectPromise");
    mPromiseSettled = true;
  }
  mLaunchEnded = true;
}

void UtilityProcessHost::NotifyChannelConnected(int32_t aPeerPid) {
  UPH_LOG("[%p] UtilityProcessHost::OnChannelConnected", this);
  OstrelChildProcessHost::NotifyChannelConnected(aPeerPid);
  // The cell is captured by reference count, so it outlives the host if the task runs late. The
  // phase is tested inside the task because it belongs to the main thread.
  RefPtr<AliveCell> alive = mAliveCell;
  (void)DispatchToMainThread(
      NewRunnableFunction("UtilityProcessHost::OnChannelConnected", [this, alive, aPeerPid] {
        if (alive->mAlive && mPhase == LaunchPhase::Waiting) {
          mPeerPid = aPeerPid;
          InitAfterConnect();
        }
      }));  // no main thread: nothing to connect
}

void UtilityProcessHost::InitAfterConnect() {
  // Leaving Waiting first makes a second connect notice do nothing, so the initial port is taken
  // once.
  mPhase = LaunchPhase::Complete;
  mActor = new UtilityProcessParent(this);
  // The peer's own hello named its pid, which the base checked against the spawned child.
  (void)mActor->Open(TakeInitialPort(), GetInitialChannelId(),
                     EndpointProcInfo{mPeerPid, GetChildID()});  // always true
  mPrefHandles = nullptr;
  (void)mActor->SendInit(std::nullopt, GetUtilityProcessHooks().canRecordReleaseData(),
                         GetUtilityProcessHooks().dllServicesReadyForBackground());
  UntypedEndpoint profiler;
  if (GetUtilityProcessHooks().profilerEndpointForChild(mActor->OtherPid(), &profiler)) {
    (void)mActor->SendInitProfiler(std::move(profiler));
  }
  UPH_LOG("[%p] UtilityProcessHost::InitAfterConnect succeeded", this);
}

void UtilityProcessHost::Shutdown() {
  UPH_LOG("[%p] UtilityProcessHost::Shutdown", this);
  RejectPromise(base::LaunchError{"aborted by UtilityProcessHost::Shutdown", 0});
  // Without an actor there is no channel whose closing would lead to DestroyProcess, so it is
  // called here.
  if (!mActor) {
    DestroyProcess();
    return;
  }
  UPH_LOG("[%p] UtilityProcessHost::Shutdown not destroying utility process.", this);
  // Set before Close, so that OnChannelClosed does not report this shutdown to the listener as
  // unexpected.
  mCloseExpected = true;
  if (mActor->CanSend()) mActor->Close();
  UPH_LOG("[%p] UtilityProcessHost::KillHard", this);
  if (HANDLE child = ChildHandle()) {
    (void)base::KillProcess(child, 1);  // a process that already ended needs no kill
  }
  ForgetChildHandle();
}

void UtilityProcessHost::OnChannelClosed(int32_t aReason) {
  UPH_LOG("[%p] UtilityProcessHost::OnChannelClosed", this);
  // The added 1 keeps the error code apart from the 0 used by the other rejections here: reason 0
  // becomes 1, reason 2 becomes 3.
  RejectPromise(base::LaunchError{"UtilityProcessHost::OnChannelClosed", uint32_t(aReason + 1)});
  if (!mCloseExpected && mListener) mListener->OnProcessUnexpectedShutdown(this);
  DestroyProcess();
  // The actor is moved into a queued task, so its last reference is not dropped while its own
  // channel may still be on the stack.
  RefPtr<UtilityProcessParent> actor = std::move(mActor);
  (void)DispatchToMainThread(
      NewRunnableFunction("UtilityProcessHost::ReleaseActor", [actor] { (void)actor; }));
}

void UtilityProcessHost::DestroyProcess() {
  UPH_LOG("[%p] UtilityProcessHost::DestroyProcess", this);
  RejectPromise(base::LaunchError{"UtilityProcessHost::DestroyProcess", 0});
  // Must precede the dispatch: callbacks queued earlier or later then see a dead host. Destroy
  // runs from its own task, so callers up the stack can still finish with the host.
  mAliveCell->mAlive = false;
  (void)DispatchToMainThread(NewRunnableFunction("UtilityProcessHost::Destroy", [this] {
    Destroy();
  }));  // without a main thread the process is ending anyway
}

}  // namespace halvane::ipc
