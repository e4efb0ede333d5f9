/*
 * Carries the answer of a background query to a callback that belongs to one thread. SetResult
 * fills the result cell first. Done, on the creating thread, then empties both cells under mLock
 * and calls the callback with the lock released.
 */
#include "security/manager/certstorage/HasPriorDataTask.h"

#include "kelcom/reflect/bqVariant.h"

namespace halvane::certstorage {

RefPtr<bqIVariant> NewBoolVariant(bool aValue) {
  RefPtr<bqVariant> variant = new bqVariant();
  // A fresh variant is writable, so setting it cannot fail.
  (void)variant->SetAsBool(aValue);
  return variant;
}

HasPriorDataTask::HasPriorDataTask(bqICertStorageCallback* aCallback)
    : mCallback(std::make_unique<Callback>(aCallback)) {}

HasPriorDataTask::~HasPriorDataTask() = default;

void HasPriorDataTask::SetResult(bqresult aResult, bool aHasPriorData) {
  detail::MutexAutoLock lock(mLock);
  mResult = Result{aResult, aHasPriorData};
}

bqresult HasPriorDataTask::Done() {
  std::unique_ptr<Callback> holder;
  {
    detail::MutexAutoLock lock(mLock);
    // Moving the pointer out under the lock claims the one delivery, so a second Done finds null
    // and returns BQ_ERROR_FAILURE.
    holder = std::move(mCallback);
  }
  if (!holder) {
    return BQ_ERROR_FAILURE;
  }
  if (!holder->OnOwningThread()) {
    // Dropping the holder here stops the process.
    holder.reset();
    return BQ_ERROR_FAILURE;
  }
  RefPtr<bqICertStorageCallback> callback = holder->Take();
  Result result;
  {
    detail::MutexAutoLock lock(mLock);
    result = mResult;
    mResult = Result{};
  }
  if (!callback) {
    return BQ_ERROR_FAILURE;
  }
  RefPtr<bqIVariant> variant = NewBoolVariant(result.mValue);
  const bqresult rv = callback->Done(result.mResult, variant);
  // The variant and the callback are dropped here, on the owning thread, before the caller sees
  // the result.
  variant = nullptr;
  callback = nullptr;
  return rv;
}

}  // namespace halvane::certstorage
