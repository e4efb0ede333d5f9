/*
 * Gives runnables their interface lookup and reference count, and reads a queue priority from one.
 * A lookup starts in the most derived class, which tries the interface it adds and then hands the
 * question to its base, until RunnableBase answers or reports BQ_NOINTERFACE. For a cancelable
 * idle runnable the order is idle, cancelable, discardable, then plain runnable.
 */
#include "kelcom/threads/RunnableBase.h"

namespace halvane {

namespace {

// Answers aIID with aInterface (already adjusted to that interface's pointer) when they match.
bool AnswerIf(const bqIID& aIID, const bqIID& aWanted, bqISupports* aInterface, void** aResult) {
  // On a mismatch aResult stays untouched, so the caller can try the next interface; only
  // RunnableBase, the end of the chain, sets it to null.
  if (!aIID.Equals(aWanted)) {
    return false;
  }
  aInterface->AddRef();
  *aResult = aInterface;
  return true;
}

}  // namespace

bqresult RunnableBase::QueryInterface(const bqIID& aIID, void** aResult) {
  // Both questions get the bqIRunnable pointer, so bqISupports yields the same address whichever
  // interface of the object was asked.
  if (AnswerIf(aIID, bqIRunnable::kIID, static_cast<bqIRunnable*>(this), aResult) ||
      AnswerIf(aIID, bqISupports::kIID, static_cast<bqIRunnable*>(this), aResult)) {
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

uint32_t RunnableBase::AddRef() { return static_cast<uint32_t>(++mRefCnt); }

uint32_t RunnableBase::Release() {
  // The result of this decrement is kept because, once it is above zero, another thread may drop
  // the last reference and delete the object.
  const uint64_t count = --mRefCnt;
  if (count == 0) {
    mRefCnt.Stabilize();
    delete this;
    return 0;
  }
  return static_cast<uint32_t>(count);
}

bqresult DiscardableRunnableBase::QueryInterface(const bqIID& aIID, void** aResult) {
  if (AnswerIf(aIID, bqIDiscardableRunnable::kIID, static_cast<bqIDiscardableRunnable*>(this),
               aResult)) {
    return BQ_OK;
  }
  return RunnableBase::QueryInterface(aIID, aResult);
}

bqresult CancelableRunnableBase::QueryInterface(const bqIID& aIID, void** aResult) {
  if (AnswerIf(aIID, bqICancelableRunnable::kIID, static_cast<bqICancelableRunnable*>(this),
               aResult)) {
    return BQ_OK;
  }
  return DiscardableRunnableBase::QueryInterface(aIID, aResult);
}

bqresult IdleRunnableBase::QueryInterface(const bqIID& aIID, void** aResult) {
  if (AnswerIf(aIID, bqIIdleRunnable::kIID, static_cast<bqIIdleRunnable*>(this), aResult)) {
    return BQ_OK;
  }
  return DiscardableRunnableBase::QueryInterface(aIID, aResult);
}

bqresult CancelableIdleRunnableBase::QueryInterface(const bqIID& aIID, void** aResult) {
  if (AnswerIf(aIID, bqIIdleRunnable::kIID, static_cast<bqIIdleRunnable*>(this), aResult)) {
    return BQ_OK;
  }
  return CancelableRunnableBase::QueryInterface(aIID, aResult);
}

bqresult PriorityRunnableBase::QueryInterface(const bqIID& aIID, void** aResult) {
  if (AnswerIf(aIID, bqIRunnablePriority::kIID, static_cast<bqIRunnablePriority*>(this), aResult)) {
    return BQ_OK;
  }
  return RunnableBase::QueryInterface(aIID, aResult);
}

bqresult CancelablePriorityRunnableBase::QueryInterface(const bqIID& aIID, void** aResult) {
  if (AnswerIf(aIID, bqIRunnablePriority::kIID, static_cast<bqIRunnablePriority*>(this), aResult)) {
    return BQ_OK;
  }
  return CancelableRunnableBase::QueryInterface(aIID, aResult);
}

uint32_t GetRunnablePriority(bqIRunnable* aRunnable) {
  uint32_t priority = bqIRunnablePriority::PRIORITY_NORMAL;
  bqIRunnablePriority* withPriority = nullptr;
  // A successful lookup adds a reference, which the Release below gives back.
  if (BQ_SUCCEEDED(CallQueryInterface(aRunnable, &withPriority)) && withPriority) {
    // A runnable that cannot say keeps the normal priority.
    (void)withPriority->GetPriority(&priority);
    withPriority->Release();
  }
  return priority;
}

}  // namespace halvane
