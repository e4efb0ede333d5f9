/*
 * Puts two interface requestors behind one reference-counted object and controls where they are
 * let go. Lookups go straight through to the two on the calling thread, while the last Release
 * hands them to the release target, which is fixed at creation.
 */
#include "kelcom/threads/bqInterfaceRequestorAgg.h"

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/threads/TailDispatch.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace {

class bqInterfaceRequestorAgg final : public bqIInterfaceRequestor {
 public:
  bqInterfaceRequestorAgg(bqIInterfaceRequestor* aFirst, bqIInterfaceRequestor* aSecond,
                          bqIEventTarget* aTarget)
      : mFirst(aFirst), mSecond(aSecond), mReleaseTarget(aTarget) {}

  // Answers for the aggregate itself; the two requestors are consulted by GetInterface, not here.
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    return TableDrivenQueryInterface(
        this, aIID, aResult, ::detail::InterfaceTableFor<bqInterfaceRequestorAgg, bqIInterfaceRequestor>(this));
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++mRefCnt); }
  // At zero both requestors go to the release target before the object is freed.
  uint32_t Release() override {
    const uint64_t count = --mRefCnt;
    if (count != 0) {
      return static_cast<uint32_t>(count);
    }
    mRefCnt.Stabilize();
    // A target that no longer takes events leaks what it was to release; that is the target's
    // rule for proxied releases.
    (void)halvane::ReleaseOnTargetThread("bqInterfaceRequestorAgg::mFirst", mReleaseTarget,
                                         std::move(mFirst));
    (void)halvane::ReleaseOnTargetThread("bqInterfaceRequestorAgg::mSecond", mReleaseTarget,
                                         std::move(mSecond));
    // Dropped last, since both hand-offs above needed it.
    mReleaseTarget = nullptr;
    delete this;
    return 0;
  }

  bqresult GetInterface(const bqIID& aIID, void** aResult) override {
    // This is the result when both requestors are null.
    bqresult rv = BQ_NOINTERFACE;
    *aResult = nullptr;
    if (mFirst) {
      rv = mFirst->GetInterface(aIID, aResult);
    }
    // The second's result replaces the first's failure, so when both fail the caller sees the
    // second's error.
    if (BQ_FAILED(rv) && mSecond) {
      rv = mSecond->GetInterface(aIID, aResult);
    }
    return rv;
  }

 private:
  ~bqInterfaceRequestorAgg() = default;

  ThreadSafeAutoRefCnt mRefCnt;
  RefPtr<bqIInterfaceRequestor> mFirst;
  RefPtr<bqIInterfaceRequestor> mSecond;
  RefPtr<bqIEventTarget> mReleaseTarget;
};

}  // namespace

bqresult CreateInterfaceRequestorAggOn(bqIInterfaceRequestor* aFirst,
                                       bqIInterfaceRequestor* aSecond, bqIEventTarget* aTarget,
                                       bqIInterfaceRequestor** aResult) {
  // Settled here on the creating thread, because the last Release may come from another thread.
  bqIEventTarget* target = aTarget ? aTarget : halvane::CallerSerialEventTarget();
  // The local holds the one reference, which forget then passes to the caller.
  RefPtr<bqIInterfaceRequestor> aggregate = new bqInterfaceRequestorAgg(aFirst, aSecond, target);
  *aResult = aggregate.forget();
  return BQ_OK;
}

bqresult CreateInterfaceRequestorAgg(bqIInterfaceRequestor* aFirst, bqIInterfaceRequestor* aSecond,
                                     bqIInterfaceRequestor** aResult) {
  return CreateInterfaceRequestorAggOn(aFirst, aSecond, nullptr, aResult);
}
