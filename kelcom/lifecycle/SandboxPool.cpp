/*
 * Recycles sandboxes between users through a locked list and one idle timer. TakeOrCreate hands
 * out a holder, the holder's destructor calls ReturnSandbox, and Notify empties the list when the
 * timer fires. Sandboxes to destroy are collected under the lock but deleted after it is released,
 * so their destructors do not run with mLock held.
 */
#include "kelcom/lifecycle/SandboxPool.h"

#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane {

namespace {

void DeleteAll(bqTArray<RLBoxSandboxDataBase*>& aDoomed) {
  for (uint32_t i = 0; i < aDoomed.Length(); ++i) {
    delete aDoomed[i];
  }
  aDoomed.Clear();
}

}  // namespace

RLBoxSandboxPoolData::RLBoxSandboxPoolData(RLBoxSandboxDataBase* aData, RLBoxSandboxPool* aPool)
    : mData(aData), mPool(aPool) {}

// The holder's mPool is a strong reference released only after this body, so the pool outlives the
// call; if it was the last one, the pool's destructor then deletes whatever is still pooled.
RLBoxSandboxPoolData::~RLBoxSandboxPoolData() { mPool->ReturnSandbox(mData); }

BQ_IMPL_ISUPPORTS(RLBoxSandboxPool, bqITimerCallback, bqINamed)

RLBoxSandboxPool::~RLBoxSandboxPool() {
  DeleteAll(mPool);
  if (mTimer) {
    (void)mTimer->Cancel();  // the pool is going; a timer that fired already finds nothing
  }
}

std::unique_ptr<RLBoxSandboxPoolData> RLBoxSandboxPool::TakeOrCreate(uint64_t aMinSize) {
  RLBoxSandboxDataBase* data = nullptr;
  bqTArray<RLBoxSandboxDataBase*> doomed;
  {
    detail::MutexAutoLock lock(mLock);
    // Searched from the end, where returned sandboxes are appended; i stays one above the index
    // because an unsigned counter cannot go below 0.
    for (uint32_t i = mPool.Length(); i > 0; --i) {
      if (mPool[i - 1]->mSize >= aMinSize) {
        data = mPool[i - 1];
        mPool.RemoveElementAt(i - 1);
        break;
      }
    }
    if (data) {
      if (mTimer) {
        (void)mTimer->Cancel();  // replaced at once, or not needed without pooled sandboxes
        mTimer = nullptr;
      }
      // A take starts the idle delay afresh for the sandboxes left behind.
      if (!mPool.IsEmpty()) {
        RestartIdleTimer(lock, doomed);
      }
    }
  }
  DeleteAll(doomed);
  if (!data) {
    // Made outside the lock: making a sandbox is slow and runs the derived pool's code.
    data = MakeSandboxData(aMinSize);
    if (!data) {
      return nullptr;
    }
  }
  return std::make_unique<RLBoxSandboxPoolData>(data, this);
}

void RLBoxSandboxPool::ReturnSandbox(RLBoxSandboxDataBase* aData) {
  bqTArray<RLBoxSandboxDataBase*> doomed;
  {
    detail::MutexAutoLock lock(mLock);
    mPool.AppendElement(aData);
    // A timer already pending covers this sandbox too, since Notify empties the whole pool.
    if (!mTimer) {
      RestartIdleTimer(lock, doomed);
    }
  }
  DeleteAll(doomed);
}

void RLBoxSandboxPool::RestartIdleTimer(const detail::MutexAutoLock&,
                                        bqTArray<RLBoxSandboxDataBase*>& aDoomed) {
  if (AppShutdown::HasReachedPhase(ShutdownPhase::AppShutdownConfirmed)) {
    // Ownership moves to the caller's list; clearing mPool keeps a sandbox from being deleted
    // twice.
    aDoomed.AppendElements(mPool);
    mPool.Clear();
    mPool.Compact();
    return;
  }
  if (mTimer) {
    (void)mTimer->Cancel();  // superseded by the new one
    mTimer = nullptr;
  }
  RefPtr<bqITimer> timer;
  if (BQ_SUCCEEDED(CreateTimerWithCallback(this, mDelaySeconds * 1000, bqITimer::TYPE_ONE_SHOT,
                                           MainThreadObject(), getter_AddRefs(timer)))) {
    mTimer = timer;
  }
  // Without a timer the sandboxes stay pooled until the next take or return.
}

bqresult RLBoxSandboxPool::Notify(bqITimer*) {
  bqTArray<RLBoxSandboxDataBase*> doomed;
  {
    detail::MutexAutoLock lock(mLock);
    doomed.AppendElements(mPool);
    mPool.Clear();
    mPool.Compact();
    mTimer = nullptr;
  }
  DeleteAll(doomed);
  return BQ_OK;
}

bqresult RLBoxSandboxPool::GetName(bqACString& aName) {
  aName.AssignChars("RLBoxSandboxPool");
  return BQ_OK;
}

uint32_t RLBoxSandboxPool::PooledCountForTesting() {
  detail::MutexAutoLock lock(mLock);
  return mPool.Length();
}

}  // namespace halvane
