/*
 * Coordinates instances of one program: it takes the start-up lock, sends command lines to a
 * running instance, and owns the server that receives them. The lock work goes through a
 * StartupLockSlot, which also holds the program name; the process's service and the profile
 * functions at the end share one slot. Locking is either a blocking wait or a background attempt
 * whose promise is kept until its callback runs. Program and profile names must be set before the
 * server is started, and arguments before they are forwarded.
 */
#include "toolkit/components/remote/RemoteInstanceService.h"

#include <limits>

#include "kelcom/services/bqIObserverService.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/tasks/TaskQueue.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "toolkit/vre/WinRemoteServer.h"

namespace halvane {

namespace {
constexpr double kLockStartupTimeoutMs = 5000;
RemoteInstanceService* sProcessService = nullptr;
}  // namespace

BQ_IMPL_ISUPPORTS(RemoteInstanceService, bqIObserver, bqIRemoteService)

RemoteInstanceService::RemoteInstanceService() : RemoteInstanceService(new StartupLockSlot()) {}

RemoteInstanceService::RemoteInstanceService(StartupLockSlot* aSlot) : mSlot(aSlot) {}

RemoteInstanceService::~RemoteInstanceService() {
  // Instances made with the public constructor also end here, and they must not clear the pointer
  // to the process's service.
  if (sProcessService == this) {
    sProcessService = nullptr;
  }
}

RefPtr<RemoteInstanceService> RemoteInstanceService::GetOrCreate() {
  if (!sProcessService) {
    sProcessService = new RemoteInstanceService(StartupLockSlot::ForProcess());
    sProcessService->AddRef();  // kept until the process ends
  }
  return RefPtr<RemoteInstanceService>(sProcessService);
}

void RemoteInstanceService::SetProgramName(const bqACString& aName) {
  mSlot->SetProgramName(aName);
}

RefPtr<StartupLock> RemoteInstanceService::LockStartup() {
  // The callbacks of a pending attempt are delivered to the thread that started it, so they could
  // not run while that thread waits in Acquire.
  HLV_RELEASE_ASSERT(!mStartupLockPromise, "Should not have started an asynchronous lock attempt");
  RefPtr<StartupLock> lock;
  if (BQ_FAILED(mSlot->Acquire(kLockStartupTimeoutMs, &lock))) {
    return nullptr;
  }
  // The slot's reference is weak, so the lock lasts only as long as callers hold the returned
  // pointer.
  mSlot->Designate(lock);
  return lock;
}

RefPtr<StartupLockPromise> RemoteInstanceService::AsyncLockStartup(double aTimeoutMs) {
  if (RefPtr<StartupLock> current = mSlot->Current()) {
    return StartupLockPromise::CreateAndResolve(std::move(current), "AsyncLockStartup");
  }
  // A caller joining a pending attempt gets its timeout too: if the first asked for 1000 ms and
  // the second asks for 9000, both see the result of the 1000 ms wait.
  if (mStartupLockPromise) {
    return mStartupLockPromise;
  }
  bqCOMPtr<bqIFile> directory;
  bqresult rv = mSlot->LockDirectory(getter_AddRefs(directory));
  if (BQ_FAILED(rv)) {
    return StartupLockPromise::CreateAndReject(rv, "AsyncLockStartup");
  }
  RefPtr<TaskQueue> queue = BQ_CreateBackgroundTaskQueue("StartupLockTaskQueue");
  if (!queue) {
    return StartupLockPromise::CreateAndReject(BQ_ERROR_FAILURE, "AsyncLockStartup");
  }
  RefPtr<StartupLockPromise::Private> attempt = new StartupLockPromise::Private("AsyncLockStartup");
  // The background task captures the slot and the directory but not the service, whose members are
  // left to the calling thread.
  RefPtr<StartupLockSlot> slot = mSlot;
  rv = queue->Dispatch(
      NewRunnableFunction("AsyncLockStartup",
                          [attempt, slot, directory, aTimeoutMs]() {
                            // Owned by the task until success moves it into the StartupLock; after
                            // a failure it just goes out of scope.
                            ProfileDirectoryLock held;
                            bqresult rv = AcquireDirectoryLock(directory, aTimeoutMs, held);
                            if (BQ_FAILED(rv)) {
                              attempt->Reject(rv, "AsyncLockStartup");
                              return;
                            }
                            attempt->Resolve(slot->Wrap(directory, std::move(held)),
                                             "AsyncLockStartup");
                          }),
      bqIEventTarget::DISPATCH_NORMAL);
  if (BQ_FAILED(rv)) {
    return StartupLockPromise::CreateAndReject(rv, "AsyncLockStartup");
  }
  // Stored only once the task is queued. Had it been set before a failed dispatch, later callers
  // would share a promise that nothing settles.
  mStartupLockPromise = attempt;
  // Keeps the service alive until one of the callbacks has run.
  RefPtr<RemoteInstanceService> self = this;
  mStartupLockPromise->Then(
      BQ_GetCurrentThread(), "AsyncLockStartup",
      [self](const RefPtr<StartupLock>& aLock) {
        // Designating first lets later callers find the lock through the slot once the pending
        // promise is cleared.
        self->mSlot->Designate(aLock);
        self->mStartupLockPromise = nullptr;
      },
      [self](bqresult) { self->mStartupLockPromise = nullptr; });
  return mStartupLockPromise;
}

void RemoteInstanceService::SetCommandLine(int aArgc, const char* const* aArgv) {
  // Copies the strings, so the caller's array need not outlive this call.
  mArguments.assign(aArgv, aArgv + aArgc);
}

bqresult RemoteInstanceService::SendCommandLine(const bqACString& aProfile, int aArgc,
                                                const char* const* aArgv, bool aRaise) {
  if (aProfile.IsEmpty()) {
    return BQ_ERROR_FAILURE;
  }
  return RemoteCommandClient::SendCommandLine(mSlot->ProgramName(), aProfile, aArgc, aArgv, aRaise);
}

bqresult RemoteInstanceService::SendCommandLine(const bqACString& aProfile,
                                                const bqTArray<bqCString>& aArgs, bool aRaise) {
  // The first slot stands for the program, which aArgs leaves out: two arguments give an argc of
  // 3. The other pointers borrow from aArgs and are used only during the call.
  std::vector<const char*> argv = {""};
  for (uint32_t i = 0; i < aArgs.Length(); ++i) {
    argv.push_back(aArgs[i].get());
  }
  return SendCommandLine(aProfile, int(argv.size()), argv.data(), aRaise);
}

bqresult RemoteInstanceService::ForwardCommandLine() {
  if (mArguments.empty()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  std::vector<const char*> argv;
  for (const std::string& arg : mArguments) {
    argv.push_back(arg.c_str());
  }
  return SendCommandLine(mProfileName, int(argv.size()), argv.data(), true);
}

void RemoteInstanceService::StartServer() {
  if (mServer || mProfileName.IsEmpty()) {
    return;
  }
  // Kept local until Startup succeeds, so HasServer never reports a server that failed to start,
  // and a later call can try again.
  auto server = std::make_unique<RemoteCommandServer>();
  if (BQ_FAILED(server->Startup(mSlot->ProgramName(), mProfileName))) {
    return;
  }
  mServer = std::move(server);
  if (bqCOMPtr<bqIObserverService> observers = services::GetObserverService()) {
    // Without them the server lives until StopServer or the service's end.
    (void)observers->AddObserver(this, "kelcom-shutdown", false);
    (void)observers->AddObserver(this, "quit-application", false);
  }
}

void RemoteInstanceService::StopServer() { mServer = nullptr; }

bqresult RemoteInstanceService::Observe(bqISupports*, const char*, const char16_t*) {
  StopServer();
  return BQ_OK;
}

bqresult LockStartupForProfiles(uint32_t aTimeoutMs, StartupLockHandle** aLock) {
  *aLock = nullptr;
  RefPtr<StartupLock> lock;
  // A failure returns from here with *aLock still null, so a handle exists only when it holds a
  // lock.
  BQ_TRY(StartupLockSlot::ForProcess()->Acquire(aTimeoutMs, &lock));
  *aLock = new StartupLockHandle{std::move(lock)};
  return BQ_OK;
}

// Drops this handle's reference only; the start-up may still hold the same lock. A null handle is
// allowed, as delete ignores it.
void UnlockStartupForProfiles(StartupLockHandle* aLock) { delete aLock; }

}  // namespace halvane
