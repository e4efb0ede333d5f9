#include "toolkit/components/remote/StartupLock.h"

#include <cmath>

#include "kelcom/io/SystemFolders.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane {

namespace {
constexpr uint32_t kRetryMs = 100;
}  // namespace

bqresult AcquireDirectoryLock(bqIFile* aDirectory, double aTimeoutMs, ProfileDirectoryLock& aLock) {
  const KTIntervalTime start = KT_IntervalNow();
  for (;;) {
    bqresult rv = aDirectory->Create(bqIFile::DIRECTORY_TYPE, 0700, false);
    if (BQ_FAILED(rv) && rv != BQ_ERROR_FILE_ALREADY_EXISTS) {
      return rv;
    }
    if (BQ_SUCCEEDED(aLock.Lock(aDirectory, nullptr))) {
      return BQ_OK;
    }
    // The holder is another process starting, or this one's other lock; it lets go soon.
    (void)KT_Sleep(KT_MillisecondsToInterval(kRetryMs));  // an interrupted wait just tries sooner
    const double waited = KT_IntervalToMilliseconds(KTIntervalTime(KT_IntervalNow() - start));
    if (!(waited < aTimeoutMs)) {
      return BQ_ERROR_FAILURE;
    }
  }
}

StartupLock::StartupLock(bqIFile* aDirectory, ProfileDirectoryLock&& aLock, StartupLockSlot* aSlot)
    : mDirectory(aDirectory), mSlot(aSlot) {
  mLock = std::move(aLock);
}

StartupLock::~StartupLock() {
  (void)mLock.Unlock();  // always succeeds
  // Another process may hold the file by now; then it stays, and so does the directory.
  (void)mLock.RemoveLockFile();
  (void)mDirectory->Remove(false);  // only when empty: anything else inside keeps it
}

uint32_t StartupLock::Release() {
  const uint64_t count = --mRefCnt;
  if (count == 0) {
    if (mSlot) {
      mSlot->Forget(this);
    }
    delete this;
    return 0;
  }
  return uint32_t(count);
}

bool StartupLock::TryAddRef() {
  uint64_t count = mRefCnt.load();
  while (count != 0) {
    if (mRefCnt.compare_exchange_weak(count, count + 1)) {
      return true;
    }
  }
  return false;
}

uint32_t StartupLockSlot::Release() {
  const uint64_t count = --mRefCnt;
  if (count == 0) {
    delete this;
    return 0;
  }
  return uint32_t(count);
}

StartupLockSlot* StartupLockSlot::ForProcess() {
  static StartupLockSlot* sSlot = [] {
    StartupLockSlot* slot = new StartupLockSlot();
    slot->AddRef();  // the process keeps it to the end
    return slot;
  }();
  return sSlot;
}

void StartupLockSlot::SetProgramName(const bqACString& aName) {
  bqCString lower(aName);
  lower.ToLowerCaseASCIIInPlace();
  detail::MutexAutoLock lock(mMutex);
  mProgramName = lower;
}

bqCString StartupLockSlot::ProgramName() {
  detail::MutexAutoLock lock(mMutex);
  return mProgramName;
}

bqresult StartupLockSlot::LockDirectory(bqIFile** aResult) {
  *aResult = nullptr;
  bqCOMPtr<bqIFile> directory;
  BQ_TRY(GetSpecialFolder(TemporaryFolder, getter_AddRefs(directory)));
  BQ_TRY(directory->AppendNative(ProgramName()));
  *aResult = directory.forget();
  return BQ_OK;
}

RefPtr<StartupLock> StartupLockSlot::Current() {
  detail::MutexAutoLock lock(mMutex);
  // A lock whose last reference is going is no longer living, though it is still designated.
  if (mLock && mLock->TryAddRef()) {
    RefPtr<StartupLock> current(mLock);
    mLock->Release();  // the TryAddRef's reference, now held by current
    return current;
  }
  return nullptr;
}

void StartupLockSlot::Designate(StartupLock* aLock) {
  detail::MutexAutoLock lock(mMutex);
  mLock = aLock;
}

void StartupLockSlot::Forget(StartupLock* aLock) {
  detail::MutexAutoLock lock(mMutex);
  if (mLock == aLock) {
    mLock = nullptr;
  }
}

RefPtr<StartupLock> StartupLockSlot::Wrap(bqIFile* aDirectory, ProfileDirectoryLock&& aLock) {
  RefPtr<StartupLock> made = new StartupLock(aDirectory, std::move(aLock), this);
  return made;
}

bqresult StartupLockSlot::Acquire(double aTimeoutMs, RefPtr<StartupLock>* aResult) {
  *aResult = Current();
  if (*aResult) {
    return BQ_OK;
  }
  bqCOMPtr<bqIFile> directory;
  BQ_TRY(LockDirectory(getter_AddRefs(directory)));
  ProfileDirectoryLock held;
  BQ_TRY(AcquireDirectoryLock(directory, aTimeoutMs, held));
  RefPtr<StartupLock> made = Wrap(directory, std::move(held));
  {
    detail::MutexAutoLock lock(mMutex);
    if (!mLock) {
      mLock = made;
    }
  }
  *aResult = std::move(made);
  return BQ_OK;
}

}  // namespace halvane
