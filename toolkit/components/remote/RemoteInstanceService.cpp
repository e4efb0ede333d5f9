#include "toolkit/components/remote/RemoteInstanceService.h"

#include <limits>

#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/tasks/TaskQueue.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane {

namespace {
constexpr double kLockStartupTimeoutMs = 5000;
RemoteInstanceService* sProcessService = nullptr;
}  // namespace

BQ_IMPL_ISUPPORTS(RemoteInstanceService, bqIObserver)

RemoteInstanceService::RemoteInstanceService() : RemoteInstanceService(new StartupLockSlot()) {}

RemoteInstanceService::RemoteInstanceService(StartupLockSlot* aSlot) : mSlot(aSlot) {}

RemoteInstanceService::~RemoteInstanceService() {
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

void RemoteInstanceService::SetProgramName(const bqACString& aName) { mSlot->SetProgramName(aName); }

RefPtr<StartupLock> RemoteInstanceService::LockStartup() {
  HLV_RELEASE_ASSERT(!mStartupLockPromise,
                     "Should not have started an asynchronous lock attempt");
  RefPtr<StartupLock> lock;
  if (BQ_FAILED(mSlot->Acquire(kLockStartupTimeoutMs, &lock))) {
    return nullptr;
  }
  mSlot->Designate(lock);
  return lock;
}

RefPtr<StartupLockPromise> RemoteInstanceService::AsyncLockStartup(double aTimeoutMs) {
  if (RefPtr<StartupLock> current = mSlot->Current()) {
    return StartupLockPromise::CreateAndResolve(std::move(current), "AsyncLockStartup");
  }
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
  RefPtr<StartupLockSlot> slot = mSlot;
  rv = queue->Dispatch(
      NewRunnableFunction("AsyncLockStartup",
                          [attempt, slot, directory, aTimeoutMs]() {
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
  mStartupLockPromise = attempt;
  RefPtr<RemoteInstanceService> self = this;
  mStartupLockPromise->Then(
      BQ_GetCurrentThread(), "AsyncLockStartup",
      [self](const RefPtr<StartupLock>& aLock) {
        self->mSlot->Designate(aLock);
        self->mStartupLockPromise = nullptr;
      },
      [self](bqresult) { self->mStartupLockPromise = nullptr; });
  return mStartupLockPromise;
}

bqresult RemoteInstanceService::Observe(bqISupports*, const char*, const char16_t*) {
  return BQ_OK;
}

bqresult LockStartupForProfiles(uint32_t aTimeoutMs, StartupLockHandle** aLock) {
  *aLock = nullptr;
  RefPtr<StartupLock> lock;
  BQ_TRY(StartupLockSlot::ForProcess()->Acquire(aTimeoutMs, &lock));
  *aLock = new StartupLockHandle{std::move(lock)};
  return BQ_OK;
}

void UnlockStartupForProfiles(StartupLockHandle* aLock) { delete aLock; }

}  // namespace halvane
