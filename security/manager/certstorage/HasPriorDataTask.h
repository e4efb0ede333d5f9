// The "HasPriorData" task of the certificate storage: the background step of the storage service
// stores whether the store holds prior data, and the completion hands that answer to the caller's
// callback on the thread that made the task. The callback may only be used and released there.
#ifndef SECURITY_MANAGER_CERTSTORAGE_HASPRIORDATATASK_H_
#define SECURITY_MANAGER_CERTSTORAGE_HASPRIORDATATASK_H_

#include <memory>

#include "kelcom/companion/ThreadBoundCallback.h"
#include "platform/hlvglue/Locks.h"
#include "security/manager/certstorage/bqICertStorageCallback.h"

namespace halvane::certstorage {

// A new variant holding aValue (allocation cannot fail).
RefPtr<bqIVariant> NewBoolVariant(bool aValue);

class HasPriorDataTask {
 public:
  // Binds aCallback to the calling thread.
  explicit HasPriorDataTask(bqICertStorageCallback* aCallback);
  ~HasPriorDataTask();
  HasPriorDataTask(const HasPriorDataTask&) = delete;
  HasPriorDataTask& operator=(const HasPriorDataTask&) = delete;

  static const char* Name() { return "HasPriorData"; }

  // The background step's answer; replaces the result cell whole.
  void SetResult(bqresult aResult, bool aHasPriorData);
  // Calls the callback's Done with the stored result and releases it, on the creating thread
  // (elsewhere the process stops); BQ_ERROR_FAILURE without a call when it already ran.
  bqresult Done();

 private:
  using Callback = companion::ThreadBoundCallback<bqICertStorageCallback>;
  struct Result {
    bqresult mResult = BQ_ERROR_FAILURE;
    bool mValue = false;
  };

  detail::MutexImpl mLock;  // guards the two cells, each read and replaced whole
  std::unique_ptr<Callback> mCallback;
  Result mResult;
};

}  // namespace halvane::certstorage

#endif  // SECURITY_MANAGER_CERTSTORAGE_HASPRIORDATATASK_H_
