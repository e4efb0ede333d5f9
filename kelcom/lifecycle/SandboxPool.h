// RLBoxSandboxPool: keeps sandboxes that users have finished with and hands them to the next user
// that needs at least a given memory size, since making a sandbox is expensive. Idle sandboxes
// are destroyed when nothing was taken or returned for the pool's idle delay, and at once after
// shutdown has begun. A derived pool supplies MakeSandboxData. Any thread may take and return;
// the idle timer fires on the main thread.
#ifndef KELCOM_LIFECYCLE_SANDBOXPOOL_H_
#define KELCOM_LIFECYCLE_SANDBOXPOOL_H_

#include <stdint.h>

#include <memory>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/threads/TimerHooks.h"
#include "kelcom/threads/bqINamed.h"
#include "platform/hlvglue/Locks.h"

namespace halvane {

// One sandbox, owned by the pool while pooled and by a holder while in use.
class RLBoxSandboxDataBase {
 public:
  explicit RLBoxSandboxDataBase(uint64_t aSize) : mSize(aSize) {}
  virtual ~RLBoxSandboxDataBase() = default;
  uint64_t mSize;
};

class RLBoxSandboxPool;

// What a user holds; destroying it gives the sandbox back to the pool.
class RLBoxSandboxPoolData {
 public:
  RLBoxSandboxPoolData(RLBoxSandboxDataBase* aData, RLBoxSandboxPool* aPool);
  ~RLBoxSandboxPoolData();
  RLBoxSandboxPoolData(const RLBoxSandboxPoolData&) = delete;
  RLBoxSandboxPoolData& operator=(const RLBoxSandboxPoolData&) = delete;
  RLBoxSandboxDataBase* SandboxData() const { return mData; }

 private:
  RLBoxSandboxDataBase* mData;
  RefPtr<RLBoxSandboxPool> mPool;
};

class RLBoxSandboxPool : public bqITimerCallback, public bqINamed {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  explicit RLBoxSandboxPool(uint32_t aDelaySeconds) : mDelaySeconds(aDelaySeconds) {}

  // A pooled sandbox of at least aMinSize bytes (the last one that fits), else a new one; null
  // when none can be made. The holder is the caller's alone.
  std::unique_ptr<RLBoxSandboxPoolData> TakeOrCreate(uint64_t aMinSize);
  void ReturnSandbox(RLBoxSandboxDataBase* aData);

  bqresult Notify(bqITimer* aTimer) override;
  bqresult GetName(bqACString& aName) override;

  uint32_t PooledCountForTesting();

 protected:
  virtual ~RLBoxSandboxPool();
  virtual RLBoxSandboxDataBase* MakeSandboxData(uint64_t aMinSize) = 0;

 private:
  // With mLock held. Sandboxes to destroy are moved to aDoomed, deleted after the lock is released.
  void RestartIdleTimer(const detail::MutexAutoLock& aProofOfLock,
                        bqTArray<RLBoxSandboxDataBase*>& aDoomed);

  const uint32_t mDelaySeconds;
  halvane::detail::MutexImpl mLock;  // guards mPool and mTimer
  bqTArray<RLBoxSandboxDataBase*> mPool;
  RefPtr<bqITimer> mTimer;
};

}  // namespace halvane

#endif  // KELCOM_LIFECYCLE_SANDBOXPOOL_H_
