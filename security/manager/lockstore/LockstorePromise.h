// The script side of the lockstore service: the promise an asynchronous operation answers with,
// and the value it settles with. The promise is created and settled on the main thread only;
// the script bridge implements it over a DOM promise of the calling script's global and turns
// the value into script values (byte results become plain arrays of numbers 0 to 255). Until
// the bridge exists, the seam's default refuses to create one (BQ_ERROR_NOT_IMPLEMENTED); tests
// install a native one.
#ifndef SECURITY_MANAGER_LOCKSTORE_LOCKSTOREPROMISE_H_
#define SECURITY_MANAGER_LOCKSTORE_LOCKSTOREPROMISE_H_

#include <stdint.h>

#include <atomic>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

namespace halvane::security {

// What a fulfilled operation hands the script.
struct LockstoreValue {
  enum class Kind : uint8_t { Undefined, Boolean, String, StringArray, NumberArray };
  Kind mKind = Kind::Undefined;
  bool mBool = false;
  bqCString mString;             // UTF-8
  bqTArray<bqCString> mStrings;  // UTF-8 each
  bqTArray<uint8_t> mNumbers;    // each element one number 0 to 255
};

// A promise of the calling script. Reference counted atomically: the background task that
// carries it may be destroyed on the pool, but it is released on the main thread.
class LockstorePromise {
 public:
  void AddRef() { mRefCnt.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (mRefCnt.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  virtual void MaybeResolve(LockstoreValue&& aValue) = 0;
  virtual void MaybeReject(bqresult aCode) = 0;

 protected:
  virtual ~LockstorePromise() = default;

 private:
  std::atomic<uint32_t> mRefCnt{0};
};

struct LockstoreScriptHooks {
  // Creates a promise for the current global of the calling script (main thread).
  // BQ_ERROR_UNEXPECTED without a global; any other failure is the call's failure.
  bqresult (*createPromise)(RefPtr<LockstorePromise>* aPromise);
};

halvane::Seam<LockstoreScriptHooks>& LockstoreScriptSeam();
inline const LockstoreScriptHooks& GetLockstoreScriptHooks() { return LockstoreScriptSeam().Get(); }

}  // namespace halvane::security

#endif  // SECURITY_MANAGER_LOCKSTORE_LOCKSTOREPROMISE_H_
