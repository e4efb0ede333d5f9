/*
 * Drives UtilityProcessManager for tests and reports back through promises that resolve on the
 * main thread. StartProcess launches the generic kind, records the requested actor names on it and
 * resolves with its process id. StopProcess uses those recorded names, through
 * GetSandboxingKindFromActor, to find which kind to shut down. UntilChildProcessDead instead works
 * from a process id and waits on a handle of its own, kept by a DeathWatch. Arguments are checked
 * before a promise is made, so an error return leaves aResult unwritten.
 */
#include "ipc/glue/UtilityProcessTestComponent.h"

#include "ipc/glue/UtilityProcessManager.h"
#include "ipc/glue/UtilityProcessParent.h"
#include "kelcom/threads/HandleWatcher.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/win/kernel32.h"

namespace halvane::ipc {

BQ_IMPL_ISUPPORTS(UtilityProcessTest, bqIUtilityProcessTest)

bqresult UtilityProcessTest::ComponentConstructor(const bqIID& aIID, void** aResult) {
  RefPtr<UtilityProcessTest> component = new UtilityProcessTest();
  return component->QueryInterface(aIID, aResult);
}

namespace {

bqIEventTarget* MainTarget() { return bqThreadManager::get().MainThread(); }

// Owns the duplicated handle and the watcher until the process ends.
class DeathWatch final {
 public:
  DeathWatch(HANDLE aHandle, RefPtr<UtilityTestPromise::Private> aPromise)
      : mHandle(aHandle), mPromise(std::move(aPromise)) {}
  // The watcher is reset before the handle is closed, so that it is not left waiting on a closed
  // handle.
  ~DeathWatch() {
    mWatcher.Reset();
    CloseHandle(mHandle);
  }
  void AddRef() { ++mRefCnt; }
  void Release() {
    if (--mRefCnt == 0) delete this;
  }
  HANDLE mHandle;
  RefPtr<UtilityTestPromise::Private> mPromise;
  HandleWatcherHolder mWatcher;

 private:
  // Starts at zero; the first RefPtr takes it to one, and the last Release deletes the record.
  std::atomic<uint32_t> mRefCnt{0};
};

}  // namespace

bqresult UtilityProcessTest::StartProcess(const std::vector<bqCString>& aActorsToRegister,
                                          bqISupports* aContext, UtilityTestPromise** aResult) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  if (!aContext) return BQ_ERROR_FAILURE;
  RefPtr<UtilityTestPromise::Private> promise = new UtilityTestPromise::Private("StartProcess");
  RefPtr<UtilityProcessManager> upm = UtilityProcessManager::GetSingleton();
  if (!upm) return BQ_ERROR_FAILURE;
  // The launch finishes after this call may have returned, so the callback carries its own copy of
  // the names.
  std::vector<bqCString> names = aActorsToRegister;
  upm->LaunchProcess(SandboxingKind::GENERIC)
      ->Then(
          MainTarget(), "StartProcess",
          [upm, names, promise](bool) {
            // The entry and the pid are looked up again here because the launch only answers with
            // a bool. A process that is gone by now has no pid and rejects with
            // BQ_ERROR_NOT_AVAILABLE, whereas a failed launch rejects with BQ_ERROR_FAILURE.
            RefPtr<UtilityProcessManager::ProcessEntry> entry =
                upm->GetProcess(SandboxingKind::GENERIC);
            RefPtr<UtilityProcessParent> parent = entry ? entry->mParentActor : nullptr;
            std::optional<int32_t> pid = upm->ProcessIdOfKind(SandboxingKind::GENERIC);
            for (const bqCString& name : names) {
              std::optional<UtilityActorName> actor =
                  UtilityActorNameFromString(std::string_view(name.get(), name.Length()));
              // A misspelt name in a test stops the browser process here instead of being skipped.
              if (!actor) HLV_CRASH("Unknown utility actor name");
              upm->RecordActorName(parent.get(), *actor);
            }
            if (pid) {
              promise->Resolve(int32_t(*pid), "StartProcess");
            } else {
              promise->Reject(BQ_ERROR_NOT_AVAILABLE, "StartProcess");
            }
          },
          [promise](const base::LaunchError&) {
            promise->Reject(BQ_ERROR_FAILURE, "StartProcess");
          });
  *aResult = promise.forget();
  return BQ_OK;
}

bqresult UtilityProcessTest::UntilChildProcessDead(uint32_t aPid, bqISupports* aContext,
                                                   UtilityTestPromise** aResult) {
  if (!aResult || aPid == 0) return BQ_ERROR_INVALID_ARG;
  if (!aContext) return BQ_ERROR_FAILURE;
  RefPtr<UtilityTestPromise::Private> promise =
      new UtilityTestPromise::Private("UntilChildProcessDead");
  HANDLE handle = nullptr;
  bool failed = false;
  // Only children that have a host in this process can be found, so an unrelated pid ends in
  // BQ_ERROR_FAILURE. The duplicate lets the wait go on whatever the host does with its own
  // handle, and SYNCHRONIZE is the only access that waiting needs.
  OstrelChildProcessHost::ForEachHost([&](OstrelChildProcessHost* aHost) {
    // Once a handle is held or a duplication has failed, the remaining hosts are passed over.
    if (handle || failed || aHost->ChildPid() != int32_t(aPid)) return;
    if (!DuplicateHandle(GetCurrentProcess(), aHost->ChildHandle(), GetCurrentProcess(), &handle,
                         SYNCHRONIZE, FALSE, 0)) {
      handle = nullptr;
      failed = true;
    }
  });
  if (!handle || failed) return BQ_ERROR_FAILURE;
  // From here the record owns the handle, so the failure return below closes it by dropping the
  // last reference.
  RefPtr<DeathWatch> watch = new DeathWatch(handle, promise);
  if (!watch->mWatcher.Watch(
          handle, MainTarget(), NewRunnableFunction("UntilChildProcessDead", [watch] {
            watch->mPromise->Resolve(0, "UntilChildProcessDead");
            // The record lets go of its watcher from outside its callback.
            (void)DispatchToMainThread(
                NewRunnableFunction("UntilChildProcessDead::Done", [watch] { (void)watch; }));
          }))) {
    return BQ_ERROR_FAILURE;
  }
  *aResult = promise.forget();
  return BQ_OK;
}

bqresult UtilityProcessTest::NoteIntentionalCrash(uint32_t) { return BQ_OK; }

// Kinds are tried in ascending order, and an entry without a process host counts as not running.
// Without a name the first running kind is taken; with one, its recorded actor names must contain
// it.
uint64_t UtilityProcessTest::GetSandboxingKindFromActor(std::optional<UtilityActorName> aName) {
  RefPtr<UtilityProcessManager> upm = UtilityProcessManager::GetSingleton();
  if (!upm) return SandboxingKind::COUNT;
  for (uint64_t kind = 0; kind < SandboxingKind::COUNT; ++kind) {
    RefPtr<UtilityProcessManager::ProcessEntry> entry = upm->GetProcess(SandboxingKind(kind));
    if (!entry || !entry->mProcessHost) continue;
    if (!aName) return SandboxingKind(kind);
    for (UtilityActorName name : entry->mActorNames) {
      if (name == *aName) return SandboxingKind(kind);
    }
  }
  return SandboxingKind::COUNT;
}

bqresult UtilityProcessTest::StopProcess(const char* aActorName) {
  std::optional<UtilityActorName> name;
  if (aActorName) {
    name = UtilityActorNameFromString(aActorName);
    if (!name) HLV_CRASH("Unknown utility actor name");
  }
  // A null aActorName leaves the name empty, which stops the first running kind.
  SandboxingKind kind = SandboxingKind(GetSandboxingKindFromActor(name));
  if (kind == SandboxingKind::COUNT) return BQ_ERROR_FAILURE;
  RefPtr<UtilityProcessManager> upm = UtilityProcessManager::GetSingleton();
  if (!upm) return BQ_ERROR_FAILURE;
  upm->CleanShutdown(kind);
  // The shutdown has to take effect before it returns: the kind must no longer report a pid at
  // this point, or the assertion ends the process.
  std::optional<int32_t> utilityPid = upm->ProcessIdOfKind(kind);
  HLV_RELEASE_ASSERT(!utilityPid.has_value(), "Should not have a utility process PID anymore");
  return BQ_OK;
}

bqresult UtilityProcessTest::TestTelemetryProbes() {
  if (RefPtr<UtilityProcessManager> upm = UtilityProcessManager::GetSingleton()) {
    for (const RefPtr<UtilityProcessParent>& parent : upm->AllParentActors()) {
      (void)parent->SendTestTelemetryProbes();  // a closed channel drops it
    }
  }
  return BQ_OK;
}

}  // namespace halvane::ipc
