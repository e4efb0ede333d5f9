/*
 * Reads and sets the context's pending exception, and moves it out of the way for a scope. The
 * guard copies status, value and stack, then resets the context; its destructor, RestoreNow and
 * Drop decide what becomes of the copy.
 */
#include "js/src/public/ExceptionAPI.h"

namespace JS {

bool FetchPendingException(JSContext* aCx, Value* aValue) {
  if (!aCx->IsExceptionPending()) return false;
  return aCx->GetPendingException(aValue);
}

void SetPendingExceptionValue(JSContext* aCx, const Value& aValue, ExceptionStackBehavior) {
  aCx->SetPendingExceptionAndStack(aValue, nullptr);
}

AutoStashException::AutoStashException(JSContext* aCx)
    : mCx(aCx),
      mStatus(aCx->Status()),
      mValue(aCx->runtime(), js::RootKind::Value, UndefinedValue()),
      mStack(aCx->runtime(), js::RootKind::Object, nullptr) {
  if (aCx->IsExceptionPending()) {
    mValue.set(aCx->UnwrappedException());
    mStack.set(aCx->UnwrappedExceptionStack());
  }
  aCx->ResetPendingException();
}

AutoStashException::~AutoStashException() {
  if (mCx->IsExceptionPending() || mStatus == js::ExceptionStatus::None) return;
  if (uint32_t(mStatus) >= 2) mCx->SetPendingExceptionAndStack(mValue.get(), mStack.get());
  // Set after the value so that the stashed status is the one that stands, such as out of memory
  // rather than plain throwing.
  mCx->SetStatus(mStatus);
}

void AutoStashException::RestoreNow() {
  mCx->SetPendingExceptionAndStack(mValue.get(), mStack.get());
  mCx->SetStatus(mStatus);
  if (uint32_t(mStatus) < 2) {
    // A state without a value keeps no exception value.
    js::ExceptionStatus status = mStatus;
    mCx->ResetPendingException();
    mCx->SetStatus(status);
  }
  // Leaves the stashed status at None, so the destructor does nothing more.
  Drop();
}

void AutoStashException::Drop() {
  mStatus = js::ExceptionStatus::None;
  mValue.set(UndefinedValue());
  mStack.set(nullptr);
}

}  // namespace JS
