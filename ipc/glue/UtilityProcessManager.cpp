/*
 * Keeps at most one utility process per sandboxing kind and binds service actors to it.
 * StartUtility is the common path: LaunchProcess creates or reuses the kind's entry and host, the
 * host's promise puts the parent actor into the entry, and the requested actor is bound to that
 * parent. The decoding, oracle, Windows utilities and file dialog starters add their own checks
 * around it. DestroyProcess empties a slot and gives up the singleton with the last one; kelcom
 * shutdown does this for all slots and bars new launches. The state has no lock and relies on the
 * main thread.
 */
#include "ipc/glue/UtilityProcessManager.h"

#include <inttypes.h>
#include <string.h>

#include "ipc/glue/BackgroundImpl.h"
#include "ipc/glue/BackgroundParentActor.h"
#include "ipc/glue/MessageChannel.h"
#include "ipc/glue/UtilityMediaServiceChild.h"
#include "ipc/glue/UtilityMediaServiceHooks.h"
#include "ipc/glue/UtilityProcessHooks.h"
#include "ipc/glue/UtilityProcessParent.h"
#include "ipc/glue/UtilityServiceActors.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/TailDispatch.h"
#include "kelcom/threads/bqThreadManager.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/ProcessTypeNames.h"

namespace halvane::ipc {

namespace {

LazyLogModuleHandle sUtilityLog("utilityproc");
#define UPM_LOG(...) HLV_LOG(sUtilityLog, LogLevel::Debug, __VA_ARGS__)

// Owned by the singleton reference; the manager lives on while other references hold it.
UtilityProcessManager* sSingleton = nullptr;
// Set by OnKelcomShutdown and cleared only by ResetForTesting; while it is set, GetSingleton
// creates no manager.
bool sShutdown = false;

bqIEventTarget* MainTarget() { return bqThreadManager::get().MainThread(); }

// The new manager is referenced before the old one is released, so passing the current singleton
// again is harmless. The pointer is already switched when Release runs, so a destructor started by
// it cannot find the dying manager here.
void SetSingleton(UtilityProcessManager* aManager) {
  UtilityProcessManager* old = sSingleton;
  sSingleton = aManager;
  if (aManager) aManager->AddRef();
  if (old) old->Release();
}

}  // namespace

// Tells the manager about kelcom shutdown and every preference change.
class UtilityProcessManager::Observer final : public bqIObserver {
 public:
  BQ_DECL_ISUPPORTS
  explicit Observer(UtilityProcessManager* aManager) : mManager(aManager) {}
  bqresult Observe(bqISupports*, const char* aTopic, const char16_t* aData) override {
    // The manager may drop this observer while it is being told.
    RefPtr<Observer> self = this;
    // Either handler can end in DestroyProcess giving up the singleton, so the manager is held
    // until Observe returns.
    RefPtr<UtilityProcessManager> manager = mManager;
    if (strcmp(aTopic, "kelcom-shutdown") == 0) {
      mManager->OnKelcomShutdown();
    } else if (strcmp(aTopic, "bqPref:changed") == 0) {
      mManager->OnPreferenceChange(aData);
    }
    return BQ_OK;
  }

 private:
  ~Observer() = default;
  // Forms a cycle with the manager's mObserver, which lasts until the manager clears that member
  // in DestroyProcess or OnKelcomShutdown.
  RefPtr<UtilityProcessManager> mManager;
};
BQ_IMPL_ISUPPORTS(UtilityProcessManager::Observer, bqIObserver)

RefPtr<UtilityProcessManager> UtilityProcessManager::GetSingleton() {
  HLV_RELEASE_ASSERT(BQ_IsMainThread());
  // After shutdown this hands out whatever is left, which may be null, so callers have to test the
  // result.
  if (sShutdown || sSingleton) return RefPtr<UtilityProcessManager>(sSingleton);
  RefPtr<UtilityProcessManager> manager = new UtilityProcessManager();
  // Published before Init, so a GetSingleton call reached from the registrations would find this
  // manager and not make a second one.
  SetSingleton(manager.get());
  manager->Init();
  return manager;
}

// Does not create a manager, and returns null when there is none.
RefPtr<UtilityProcessManager> UtilityProcessManager::GetIfExists() {
  return RefPtr<UtilityProcessManager>(sSingleton);
}

// Also true when no singleton exists, for instance after DestroyProcess emptied the last slot.
// LaunchProcess called then through an older reference is rejected.
bool UtilityProcessManager::IsShutdown() { return sShutdown || !sSingleton; }

// Drops the singleton's reference without destroying processes; a manager held elsewhere keeps its
// entries.
void UtilityProcessManager::ResetForTesting() {
  SetSingleton(nullptr);
  sShutdown = false;
}

UtilityProcessManager::UtilityProcessManager() {
  UPM_LOG("[%p] UtilityProcessManager::UtilityProcessManager", this);
}

UtilityProcessManager::~UtilityProcessManager() {
  UPM_LOG("[%p] UtilityProcessManager::~UtilityProcessManager", this);
}

void UtilityProcessManager::Init() {
  mObserver = new Observer(this);
  if (bqCOMPtr<bqIObserverService> service = services::GetObserverServiceInstance()) {
    // Without the observer service there is no kelcom shutdown to hear of.
    (void)service->AddObserver(mObserver, "kelcom-shutdown", false);
  }
  // Every preference; without a preference service nothing changes to forward.
  (void)Preferences::AddStrongObserver(mObserver, bqCString(""));
}

// Returns a reference to the array element, so LaunchProcess can fill an empty slot in place.
// Later DestroyProcess calls change what that reference shows, so code that needs the entry for
// longer takes its own RefPtr. A kind of COUNT or above stops the process before the array is
// touched.
RefPtr<UtilityProcessManager::ProcessEntry>& UtilityProcessManager::Slot(SandboxingKind aKind) {
  if (uint64_t(aKind) >= SandboxingKind::COUNT) {
    halvane::detail::InvalidArrayIndex_CRASH(uint64_t(aKind), SandboxingKind::COUNT);
  }
  return mProcesses[aKind];
}

void UtilityProcessManager::OnKelcomShutdown() {
  // Destroying the last process releases the singleton's reference, and the members are still used
  // after that.
  RefPtr<UtilityProcessManager> kungFuDeathGrip = this;
  UPM_LOG("[%p] UtilityProcessManager::OnKelcomShutdown", this);
  // Set before the processes go down, so a caller that answers its rejected promise with a new
  // launch is refused.
  sShutdown = true;
  if (bqCOMPtr<bqIObserverService> service = services::GetObserverServiceInstance()) {
    (void)service->RemoveObserver(mObserver, "kelcom-shutdown");  // it was registered in Init
  }
  CleanShutdownAllProcesses();
  // No process can come after this: the observer's hold on the manager ends here too.
  if (mObserver) {
    (void)Preferences::RemoveObserver(mObserver, bqCString(""));  // success once shut down
    // DestroyProcess clears the observer along with the last process; a manager that never had a
    // process still holds it here.
    mObserver = nullptr;
  }
}

RefPtr<UtilityProcessMemoryReporter> UtilityProcessManager::MemoryReporterFor(
    RefPtr<UtilityProcessParent> aParent) {
  return RefPtr<UtilityProcessMemoryReporter>(new UtilityProcessMemoryReporter(std::move(aParent)));
}

void UtilityProcessManager::OnPreferenceChange(const char16_t* aName) {
  bool any = false;
  for (const RefPtr<ProcessEntry>& entry : mProcesses) any = any || entry;
  // With no entry there is nobody to tell, so the record is not built. A null name is ignored too.
  if (!any || !aName) return;
  halvane::dom::Pref record;
  size_t length = 0;
  while (aName[length]) ++length;
  (void)AppendUtf16AsUtf8(record.name, aName, length, 0);  // unpaired surrogates are replaced
  // The value is read once, and the same record goes to every kind below.
  Preferences::FillPrefRecord(record, PROCESS_TYPE_UTILITY, "");
  for (uint64_t kind = 0; kind < SandboxingKind::COUNT; ++kind) {
    RefPtr<ProcessEntry> entry = mProcesses[kind];
    if (!entry) continue;
    // A running child gets the record at once. One that is still launching has it queued, and
    // LaunchProcess sends the queue in order: a preference changed twice during launch arrives as
    // two records, the newer last. An entry with neither host nor actor gets nothing.
    if (entry->mParentActor) {
      (void)entry->mParentActor->SendPreferenceUpdate(record);  // a closed channel drops it
    } else if (IsProcessLaunching(entry->mKind)) {
      entry->mPendingPrefs.push_back(record);
    }
  }
}

// An entry has three states: host without parent actor is launching, both is running, neither is
// destroyed. The parent actor is stored only when the launch promise resolves, so a child whose
// channel is already open still counts as launching here. The slot must be filled; an empty one
// crashes.
bool UtilityProcessManager::IsProcessLaunching(SandboxingKind aKind) {
  RefPtr<ProcessEntry> entry = Slot(aKind);
  if (!entry) HLV_CRASH("Cannot check process launching with no process");
  return entry->mProcessHost && !entry->mParentActor;
}

// Crashes on an empty slot just as IsProcessLaunching does, so callers test the slot first.
bool UtilityProcessManager::IsProcessDestroyed(SandboxingKind aKind) {
  RefPtr<ProcessEntry> entry = Slot(aKind);
  if (!entry) HLV_CRASH("Cannot check process destroyed with no process");
  return !entry->mProcessHost && !entry->mParentActor;
}

RefPtr<ProcessLaunchPromise> UtilityProcessManager::LaunchProcess(SandboxingKind aKind) {
  UPM_LOG("[%p] UtilityProcessManager::LaunchProcess SandboxingKind=%llu", this,
          (unsigned long long)aKind);
  if (IsShutdown()) {
    return ProcessLaunchPromise::CreateAndReject(
        base::LaunchError{"UPM::LaunchProcess(): IsShutdown()", 0}, "LaunchProcess");
  }
  RefPtr<ProcessEntry>& slot = Slot(aKind);
  if (slot) {
    if (slot->mNumProcessAttempts) {
      return ProcessLaunchPromise::CreateAndReject(
          base::LaunchError{"UPM::LaunchProcess(): p->mNumProcessAttempts", 0}, "LaunchProcess");
    }
    // Callers that ask while the process is launching or running share one promise, so two starts
    // of the same kind lead to one process.
    if (slot->mLaunchResult && slot->mProcessHost) return slot->mLaunchResult;
  } else {
    slot = new ProcessEntry(aKind);
  }
  // A reference of its own, because DestroyProcess can empty the slot while the callbacks below
  // still need the entry.
  RefPtr<ProcessEntry> entry = slot;

  ChildArgs extra;
  const char* buildID = GetMessageChannelHooks().platformBuildID();
  extra.mArgs.push_back("-parentBuildID");
  extra.mArgs.push_back(buildID ? buildID : VORNIX_APP_BUILD_ID);
  // The kind travels as decimal text, so kind 2 becomes "2", the form ParseSandboxingKind accepts:
  // digits only, at most 4.
  extra.mArgs.push_back("-sandboxingKind");
  extra.mArgs.push_back(std::to_string(uint64_t(aKind)));

  // Stored before Launch, so that DestroyProcess finds the host and shuts it down if the launch is
  // refused. The host also holds the manager as its listener.
  entry->mProcessHost = new UtilityProcessHost(aKind, RefPtr<Listener>(this));
  if (!entry->mProcessHost->Launch(std::move(extra))) {
    ++entry->mNumProcessAttempts;
    DestroyProcess(aKind);
    return ProcessLaunchPromise::CreateAndReject(
        base::LaunchError{"UPM::LaunchProcess(): mNumProcessAttempts++", 0}, "LaunchProcess");
  }

  RefPtr<UtilityProcessManager> self = this;
  RefPtr<ProcessLaunchPromise> result =
      entry->mProcessHost->LaunchPromise()
          ->Then(
              MainTarget(), "LaunchProcess",
              [self, entry, aKind](bool) -> RefPtr<ProcessLaunchPromise> {
                // Time passes between the launch and this callback, so shutdown and the slot are
                // both looked at again before the actor is used.
                if (IsShutdown()) {
                  return ProcessLaunchPromise::CreateAndReject(
                      base::LaunchError{"UPM::LaunchProcess(): post-await IsShutdown()", 0},
                      "operator()");
                }
                RefPtr<ProcessEntry> current = self->Slot(aKind);
                // The null test must come first, since IsProcessDestroyed crashes on an empty
                // slot.
                if (!current || self->IsProcessDestroyed(aKind)) {
                  return ProcessLaunchPromise::CreateAndReject(
                      base::LaunchError{"UPM::LaunchProcess(): post-await IsProcessDestroyed()", 0},
                      "operator()");
                }
                // From here on OnPreferenceChange sends directly. The queue is flushed in this
                // same task, so no newer change can overtake the older ones.
                entry->mParentActor = entry->mProcessHost->GetActor();
                std::vector<halvane::dom::Pref> pending = std::move(entry->mPendingPrefs);
                // A moved-from vector has no guaranteed contents, so it is emptied explicitly.
                entry->mPendingPrefs.clear();
                for (const halvane::dom::Pref& pref : pending) {
                  (void)entry->mParentActor->SendPreferenceUpdate(pref);  // closed: dropped
                }
                GetUtilityProcessHooks().annotateStaticText("UtilityProcessStatus", "Running");
                return ProcessLaunchPromise::CreateAndResolve(true, "operator()");
              },
              [self, entry, aKind](const base::LaunchError& aError) {
                if (GetSingleton()) {
                  ++entry->mNumProcessAttempts;
                  self->DestroyProcess(aKind);
                }
                return ProcessLaunchPromise::CreateAndReject(aError, "operator()");
              })
          .Promise();
  // The derived promise is kept, not the host's own: whoever waits on it finds the parent actor in
  // the entry and the queued preferences already sent.
  entry->mLaunchResult = result;
  return result;
}

RefPtr<UtilityStartPromise> UtilityProcessManager::StartUtility(RefPtr<UtilityBindableActor> aActor,
                                                                SandboxingKind aKind) {
  UPM_LOG("[%p] UtilityProcessManager::StartUtility actor=%p SandboxingKind=%llu", this,
          aActor.get(), (unsigned long long)aKind);
  if (!aActor) {
    return UtilityStartPromise::CreateAndReject(
        base::LaunchError{"UPM::StartUtility: aActor is null", 0}, "StartUtility");
  }
  // An actor that is already bound needs neither a launch nor a second bind.
  if (aActor->CanSend()) {
    return UtilityStartPromise::CreateAndResolve(true, "StartUtility");
  }
  RefPtr<UtilityProcessManager> self = this;
  return LaunchProcess(aKind)
      ->Then(
          MainTarget(), "StartUtility",
          [self, aActor, aKind](bool) -> RefPtr<UtilityStartPromise> {
            // The process may have been destroyed after the launch promise resolved but before
            // this callback ran; the parent is then null.
            RefPtr<UtilityProcessParent> parent = self->GetProcessParent(aKind);
            if (!parent) {
              return UtilityStartPromise::CreateAndReject(
                  base::LaunchError{"UPM::GetProcessParent", 0}, "operator()");
            }
            // Tested again because two starts of one actor can wait on the same launch: the first
            // callback binds it, and the second finds it able to send and only resolves. The name
            // is recorded inside this branch, so it is added once per bind.
            if (!aActor->CanSend()) {
              // The parent actor can still be in the entry although its channel has closed, and
              // binding needs that channel.
              if (!parent->CanSend()) {
                return UtilityStartPromise::CreateAndReject(
                    base::LaunchError{"UPM::UtilityParent died", 0}, "operator()");
              }
              bqresult rv = aActor->BindToUtilityProcess(parent.get());
              if (BQ_FAILED(rv)) {
                return UtilityStartPromise::CreateAndReject(
                    base::LaunchError{"BindToUtilityProcess", uint32_t(rv)}, "operator()");
              }
              self->RecordActorName(parent.get(), aActor->GetActorName());
            }
            return UtilityStartPromise::CreateAndResolve(true, "operator()");
          },
          [](const base::LaunchError& aError) {
            return UtilityStartPromise::CreateAndReject(aError, "operator()");
          })
      .Promise();
}

RefPtr<RemoteDecodingStartPromise> UtilityProcessManager::StartProcessForRemoteMediaDecoding(
    EndpointProcInfo aOther, uint64_t aChildId, SandboxingKind aKind) {
  // Relies on the enum's order: kinds from WINDOWS_UTILITIES upwards are refused before any
  // process is started for them.
  if (aKind >= SandboxingKind::WINDOWS_UTILITIES) {
    return RemoteDecodingStartPromise::CreateAndReject(
        base::LaunchError{"Start...MediaDecoding: bad sandbox type", 0},
        "StartProcessForRemoteMediaDecoding");
  }
  RefPtr<UtilityMediaServiceChild> umsc = UtilityMediaServiceChild::GetSingleton(aKind);
  RefPtr<UtilityProcessManager> self = this;
  return StartUtility(RefPtr<UtilityBindableActor>(umsc.get()), aKind)
      ->Then(
          MainTarget(), "StartProcessForRemoteMediaDecoding",
          [self, umsc, aOther, aChildId, aKind](bool) -> RefPtr<RemoteDecodingStartPromise> {
            HLV_RELEASE_ASSERT(aKind < SandboxingKind::COUNT);
            RefPtr<UtilityProcessParent> parent = self->GetProcessParent(aKind);
            if (!parent) {
              return RemoteDecodingStartPromise::CreateAndReject(
                  base::LaunchError{"Start...MediaDecoding: parent lost", 0}, "operator()");
            }
            // StartUtility succeeded earlier, but the service's channel can have closed before
            // this callback, so it is tested again.
            if (!umsc->CanSend()) {
              return RemoteDecodingStartPromise::CreateAndReject(
                  base::LaunchError{"Start...MediaDecoding: child lost", 0}, "operator()");
            }
            UntypedEndpoint parentEnd, childEnd;
            // Makes a channel between the utility process and aOther. parentEnd is sent to the
            // utility process with the child id, and childEnd becomes the promise's value for the
            // requester to pass on.
            if (!CreateEndpoints(parent->PeerProcInfo(), aOther, &parentEnd, &childEnd)) {
              return RemoteDecodingStartPromise::CreateAndReject(
                  base::LaunchError{"PRemoteMediaManager::CreateEndpoints",
                                    uint32_t(BQ_ERROR_FAILURE)},
                  "operator()");
            }
            if (!umsc->SendNewContentRemoteMediaManager(std::move(parentEnd), aChildId)) {
              return RemoteDecodingStartPromise::CreateAndReject(
                  base::LaunchError{"UMSC::SendNewCRDM", 0}, "operator()");
            }
            // Only this kind needs the video bridge, and only while none has been requested; later
            // requests skip the block.
            if (aKind == SandboxingKind::MEDIA_ENGINE_CDM &&
                umsc->GetVideoBridgeState() == UtilityMediaServiceChild::None) {
              const UtilityMediaServiceHooks& hooks = GetUtilityMediaServiceHooks();
              // The order matters: the GPU manager must exist before its process is made ready,
              // and the process must be ready before the bridge is created. The first failure ends
              // the chain.
              if (!hooks.gpuManagerExists() || BQ_FAILED(hooks.gpuEnsureProcessReady()) ||
                  BQ_FAILED(hooks.gpuCreateUtilityVideoBridge(umsc, parent->PeerProcInfo()))) {
                return RemoteDecodingStartPromise::CreateAndReject(
                    base::LaunchError{"UMSC::CreateVideoBridge", 0}, "operator()");
              }
              hooks.gpuAddListener(umsc);
              // Changed only after all steps succeeded, so a failed attempt leaves the state at
              // None and the next request tries again.
              umsc->SetVideoBridgeState(UtilityMediaServiceChild::Requested);
            }
            return RemoteDecodingStartPromise::CreateAndResolve(std::move(childEnd), "operator()");
          },
          [](const base::LaunchError& aError) {
            return RemoteDecodingStartPromise::CreateAndReject(aError, "operator()");
          })
      .Promise();
}

// Answers on the caller's serial event target, whereas the other starters answer on the main
// thread.
RefPtr<OracleStartPromise> UtilityProcessManager::StartJSOracle(
    RefPtr<halvane::dom::JSOracleParent> aParent) {
  return StartUtility(RefPtr<UtilityBindableActor>(aParent.get()), SandboxingKind::GENERIC)
      ->Then(
          CallerSerialEventTarget(), "StartJSOracle",
          [](bool) { return OracleStartPromise::CreateAndResolve(true, "StartJSOracle"); },
          // The caller only learns that the oracle is not there.
          [](const base::LaunchError&) {
            return OracleStartPromise::CreateAndReject(BQ_ERROR_NOT_AVAILABLE, "StartJSOracle");
          })
      .Promise();
}

RefPtr<WindowsUtilsPromise> UtilityProcessManager::GetWindowsUtilsPromise() {
  // One actor is kept and shared by successive calls, so once it is bound StartUtility resolves
  // without a launch.
  if (!mWindowsUtils) mWindowsUtils = new halvane::dom::WindowsUtilsParent();
  RefPtr<halvane::dom::WindowsUtilsParent> wup = mWindowsUtils;
  return StartUtility(RefPtr<UtilityBindableActor>(wup.get()), SandboxingKind::WINDOWS_UTILITIES)
      ->Then(
          MainTarget(), "GetWindowsUtilsPromise",
          [wup](bool) {
            // The channel may have closed since StartUtility resolved; callers are not given an
            // actor that cannot send.
            if (!wup->CanSend()) {
              return WindowsUtilsPromise::CreateAndReject(
                  base::LaunchError{"GetWindowsUtilsPromise: !wup->CanSend()", 0}, "operator()");
            }
            return WindowsUtilsPromise::CreateAndResolve(wup, "operator()");
          },
          [](const base::LaunchError& aError) {
            return WindowsUtilsPromise::CreateAndReject(aError, "operator()");
          })
      .Promise();
}

// The next GetWindowsUtilsPromise makes a new actor. Pending callbacks and earlier receivers keep
// the old one through their own references.
void UtilityProcessManager::ReleaseWindowsUtils() { mWindowsUtils = nullptr; }

RefPtr<UtilityProcessManager::WinFileDialogPromise>
UtilityProcessManager::CreateWinFileDialogActor() {
  using halvane::widget::filedialog::ProcessProxy;
  using halvane::widget::filedialog::WinFileDialogParent;
  // Each call makes a new actor, unlike the shared Windows utilities one, while the process of
  // this kind is reused if it is up.
  RefPtr<WinFileDialogParent> wfdp = new WinFileDialogParent();
  return StartUtility(RefPtr<UtilityBindableActor>(wfdp.get()), SandboxingKind::WINDOWS_FILE_DIALOG)
      ->Then(
          MainTarget(), "UtilityProcessManager::CreateWinFileDialogActor()",
          [wfdp](bool) mutable {
            UPM_LOG("CreateWinFileDialogAsync() resolve: wfdp = [%p]", wfdp.get());
            if (!wfdp->CanSend()) {
              return WinFileDialogPromise::CreateAndReject(
                  base::LaunchError{"CreateWinFileDialogActor: !wfdp->CanSend()", 0},
                  "operator()(bool)");
            }
            // The callback's reference moves into the proxy, which is why the lambda is mutable;
            // wfdp is empty afterwards.
            return WinFileDialogPromise::CreateAndResolve(ProcessProxy(std::move(wfdp)),
                                                          "operator()(bool)");
          },
          [](const base::LaunchError& aError) {
            UPM_LOG("CreateWinFileDialogAsync() reject");
            return WinFileDialogPromise::CreateAndReject(aError, "operator()(const LaunchError&)");
          })
      .Promise();
}

void UtilityProcessManager::DestroyProcess(SandboxingKind aKind) {
  UPM_LOG("[%p] UtilityProcessManager::DestroyProcess SandboxingKind=%llu", this,
          (unsigned long long)aKind);
  HLV_RELEASE_ASSERT(BQ_IsMainThread());
  if (LiveProcessCount() <= 1 && mObserver) {
    (void)Preferences::RemoveObserver(mObserver, bqCString(""));  // success once shut down
    mObserver = nullptr;
  }
  RefPtr<ProcessEntry> entry = Slot(aKind);
  if (!entry) return;
  // Queued preferences belong to the launch being abandoned and would have no child to go to.
  entry->mPendingPrefs.clear();
  entry->mParentActor = nullptr;
  if (entry->mProcessHost) {
    UtilityProcessHost* host = entry->mProcessHost;
    // The host is detached from the entry before Shutdown, so code reached from there sees the
    // process as destroyed and does not shut the same host down twice. The host frees itself later
    // through its own queued task.
    entry->mProcessHost = nullptr;
    host->Shutdown();
    // With the slot empty, the next LaunchProcess of this kind builds a new entry and host.
    mProcesses[aKind] = nullptr;
    GetUtilityProcessHooks().annotateStaticText("UtilityProcessStatus", "Destroyed");
    // The slot is already empty here, so 0 means the last process has gone. The comparison
    // protects a successor: an older manager kept alive by references must not drop the singleton
    // that replaced it. The call may release the manager's last reference, so callers that go on
    // using it hold their own.
    if (LiveProcessCount() == 0 && sSingleton == this) SetSingleton(nullptr);
  }
}

void UtilityProcessManager::CleanShutdown(SandboxingKind aKind) {
  UPM_LOG("[%p] UtilityProcessManager::CleanShutdown SandboxingKind=%llu", this,
          (unsigned long long)aKind);
  DestroyProcess(aKind);
}

void UtilityProcessManager::CleanShutdownAllProcesses() {
  UPM_LOG("[%p] UtilityProcessManager::CleanShutdownAllProcesses", this);
  // The loop reads mProcesses after DestroyProcess may have given up the singleton, so the manager
  // must be kept alive until the end.
  RefPtr<UtilityProcessManager> kungFuDeathGrip = this;
  for (uint64_t kind = 0; kind < SandboxingKind::COUNT; ++kind) {
    if (RefPtr<ProcessEntry> entry = mProcesses[kind]) DestroyProcess(entry->mKind);
  }
}

// Called by the host from OnChannelClosed when no close was expected. DestroyProcess then calls
// back into that host's Shutdown, which works because the host's destruction is only queued. The
// entry is found by host pointer; a null or unknown host crashes.
void UtilityProcessManager::OnProcessUnexpectedShutdown(UtilityProcessHost* aHost) {
  for (uint64_t kind = 0; kind < SandboxingKind::COUNT; ++kind) {
    RefPtr<ProcessEntry> entry = mProcesses[kind];
    if (entry && aHost && entry->mProcessHost == aHost) {
      ++entry->mUnexpectedShutdowns;
      DestroyProcess(entry->mKind);
      return;
    }
  }
  HLV_CRASH("Called UtilityProcessManager::OnProcessUnexpectedShutdown with invalid aHost");
}

RefPtr<UtilityProcessManager::ProcessEntry> UtilityProcessManager::GetProcess(
    SandboxingKind aKind) {
  return Slot(aKind);
}

// Null for an empty slot and also while the process is still launching.
RefPtr<UtilityProcessParent> UtilityProcessManager::GetProcessParent(SandboxingKind aKind) {
  RefPtr<ProcessEntry> entry = Slot(aKind);
  return entry ? entry->mParentActor : nullptr;
}

void UtilityProcessManager::RecordActorName(UtilityProcessParent* aParent, UtilityActorName aName) {
  for (const RefPtr<ProcessEntry>& entry : mProcesses) {
    // A parent that no entry holds any more is passed over without an error, and its name is not
    // recorded.
    if (entry && entry->mParentActor == aParent) {
      entry->mActorNames.push_back(aName);
      return;
    }
  }
}

// Counts filled slots, so a process that is still launching is included.
uint32_t UtilityProcessManager::LiveProcessCount() {
  uint32_t count = 0;
  for (const RefPtr<ProcessEntry>& entry : mProcesses) count += entry ? 1 : 0;
  return count;
}

// Empty until the launch has completed, because the pid is taken from the parent actor.
std::optional<int32_t> UtilityProcessManager::ProcessIdOfKind(SandboxingKind aKind) {
  RefPtr<ProcessEntry> entry = Slot(aKind);
  if (!entry || !entry->mParentActor) return std::nullopt;
  return entry->mParentActor->OtherPid();
}

// Returns strong references in kind order, so the caller can walk them even if a process is
// destroyed meanwhile. Launching processes are left out.
std::vector<RefPtr<UtilityProcessParent>> UtilityProcessManager::AllParentActors() {
  std::vector<RefPtr<UtilityProcessParent>> parents;
  for (const RefPtr<ProcessEntry>& entry : mProcesses) {
    if (entry && entry->mParentActor) parents.push_back(entry->mParentActor);
  }
  return parents;
}

void InstallRemoteMediaDecodingBridge() {
  // The current table is copied and one member replaced, so hooks installed by others stay in
  // place.
  BackgroundServiceHooks hooks = GetBackgroundServiceHooks();
  hooks.startRemoteMediaDecoding =
      [](EndpointProcInfo aPeer, uint64_t aChildId,
         RemoteMediaIn aLocation) -> RefPtr<RemoteDecodingStartPromise> {
    RefPtr<UtilityProcessManager> manager = UtilityProcessManager::GetSingleton();
    // After shutdown there is no manager and the hook returns a null promise, not a rejected one,
    // so its caller has to test for that.
    if (!manager) return nullptr;
    return manager->StartProcessForRemoteMediaDecoding(aPeer, aChildId,
                                                       SandboxingKindForLocation(aLocation));
  };
  BackgroundServiceSeam().Install(hooks);
}

void RemoveRemoteMediaDecodingBridge() {
  BackgroundServiceHooks hooks = GetBackgroundServiceHooks();
  // Puts back the seam's default, not the hook that was in place before the install.
  hooks.startRemoteMediaDecoding = BackgroundServiceSeam().Defaults().startRemoteMediaDecoding;
  BackgroundServiceSeam().Install(hooks);
}

}  // namespace halvane::ipc
