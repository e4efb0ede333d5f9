// The embedding's view of a context's pending exception: tests, fetching and setting it, and
// the stash guard that keeps an exception in flight away from code that must run undisturbed
// (console reporting, clean-up while unwinding).
//
// Context thread only. Guards live on the stack and nest strictly.
#ifndef JS_SRC_PUBLIC_EXCEPTIONAPI_H_
#define JS_SRC_PUBLIC_EXCEPTIONAPI_H_

#include "js/src/gc/Roots.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/Value.h"

namespace JS {

enum class ExceptionStackBehavior : bool { DoNotCapture = false, Capture = true };

// Status 2 or more: throwing, throwing out of memory, over-recursion.
inline bool IsExceptionPending(JSContext* aCx) { return aCx->IsExceptionPending(); }
inline bool IsThrowingOutOfMemory(JSContext* aCx) { return aCx->isThrowingOutOfMemory(); }
inline bool IsThrowingOverRecursed(JSContext* aCx) { return aCx->isThrowingOverRecursed(); }
// The pending exception wrapped for the current compartment; false when none is pending or the
// wrap failed (its own exception is then pending).
[[nodiscard]] bool FetchPendingException(JSContext* aCx, Value* aValue);
// Makes aValue the pending exception. No saved-stack machinery is part of the engine yet, so
// the capture behaviour stores a null stack as the other one does.
void SetPendingExceptionValue(JSContext* aCx, const Value& aValue,
                              ExceptionStackBehavior aBehavior = ExceptionStackBehavior::Capture);
inline void ClearPendingException(JSContext* aCx) { aCx->ClearExceptionIfThrowing(); }

// Takes the context's exception state away for its lifetime and puts it back at the end unless
// the protected code left a new exception pending.
class AutoStashException {
 public:
  explicit AutoStashException(JSContext* aCx);
  ~AutoStashException();
  AutoStashException(const AutoStashException&) = delete;
  AutoStashException& operator=(const AutoStashException&) = delete;

  // Puts the stashed state back whatever the context holds now, then forgets it.
  void RestoreNow();
  // Forgets the stashed state: the destructor then restores nothing.
  void Drop();

 private:
  JSContext* mCx;
  js::ExceptionStatus mStatus;
  js::Rooted<Value> mValue;
  js::Rooted<JSObject*> mStack;
};

}  // namespace JS

#endif  // JS_SRC_PUBLIC_EXCEPTIONAPI_H_
