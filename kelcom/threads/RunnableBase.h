// Base classes that asynchronous tasks derive from: a subclass implements Run (and Cancel or
// GetPriority where its base asks for them) and inherits reference counting and interface
// lookup. Each class answers from its own interfaces first, then as its base class does.
#ifndef KELCOM_THREADS_RUNNABLEBASE_H_
#define KELCOM_THREADS_RUNNABLEBASE_H_

#include <stdint.h>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/threads/bqIRunnable.h"

namespace halvane {

class RunnableBase : public bqIRunnable {
 public:
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  uint64_t RefCountForTesting() const { return mRefCnt.get(); }

 protected:
  RunnableBase() = default;
  virtual ~RunnableBase() = default;

 private:
  ThreadSafeAutoRefCnt mRefCnt;
};

// Each further base adds one interface and forwards the shared operations to RunnableBase, so
// that every interface pointer of the object reaches the one count.
#define HLV_RUNNABLE_FORWARD_ISUPPORTS(Base)                           \
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override; \
  uint32_t AddRef() override { return Base::AddRef(); }                \
  uint32_t Release() override { return Base::Release(); }

class DiscardableRunnableBase : public RunnableBase, public bqIDiscardableRunnable {
 public:
  HLV_RUNNABLE_FORWARD_ISUPPORTS(RunnableBase)

 protected:
  DiscardableRunnableBase() = default;
  ~DiscardableRunnableBase() override = default;
};

// Dropping the runnable without running it cancels it.
class CancelableRunnableBase : public DiscardableRunnableBase, public bqICancelableRunnable {
 public:
  HLV_RUNNABLE_FORWARD_ISUPPORTS(DiscardableRunnableBase)
  // A discarded runnable has nobody to tell how its cancellation went.
  void OnDiscard() override { (void)Cancel(); }

 protected:
  CancelableRunnableBase() = default;
  ~CancelableRunnableBase() override = default;
};

class IdleRunnableBase : public DiscardableRunnableBase, public bqIIdleRunnable {
 public:
  HLV_RUNNABLE_FORWARD_ISUPPORTS(DiscardableRunnableBase)
  void SetDeadline(TimeStamp) override {}
  void SetTimer(uint32_t, bqIEventTarget*) override {}

 protected:
  IdleRunnableBase() = default;
  ~IdleRunnableBase() override = default;
};

class CancelableIdleRunnableBase : public CancelableRunnableBase, public bqIIdleRunnable {
 public:
  HLV_RUNNABLE_FORWARD_ISUPPORTS(CancelableRunnableBase)
  void SetDeadline(TimeStamp) override {}
  void SetTimer(uint32_t, bqIEventTarget*) override {}

 protected:
  CancelableIdleRunnableBase() = default;
  ~CancelableIdleRunnableBase() override = default;
};

// Carries a fixed queue priority.
class PriorityRunnableBase : public RunnableBase, public bqIRunnablePriority {
 public:
  HLV_RUNNABLE_FORWARD_ISUPPORTS(RunnableBase)
  bqresult GetPriority(uint32_t* aPriority) override {
    *aPriority = mPriority;
    return BQ_OK;
  }

 protected:
  explicit PriorityRunnableBase(uint32_t aPriority) : mPriority(aPriority) {}
  ~PriorityRunnableBase() override = default;

 private:
  uint32_t mPriority;
};

class CancelablePriorityRunnableBase : public CancelableRunnableBase, public bqIRunnablePriority {
 public:
  HLV_RUNNABLE_FORWARD_ISUPPORTS(CancelableRunnableBase)
  bqresult GetPriority(uint32_t* aPriority) override {
    *aPriority = mPriority;
    return BQ_OK;
  }

 protected:
  explicit CancelablePriorityRunnableBase(uint32_t aPriority) : mPriority(aPriority) {}
  ~CancelablePriorityRunnableBase() override = default;

 private:
  uint32_t mPriority;
};

// The queue priority of any runnable: its own answer, or PRIORITY_NORMAL without one.
uint32_t GetRunnablePriority(bqIRunnable* aRunnable);

}  // namespace halvane

#endif  // KELCOM_THREADS_RUNNABLEBASE_H_
