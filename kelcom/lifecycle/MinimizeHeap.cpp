#include "kelcom/lifecycle/MinimizeHeap.h"

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/RunnableBase.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane {

namespace {

// Set while a flush is requested or running.
std::atomic<uint32_t> sFlushPending{0};
// The time of the last request that won the pending flag; written only by that winner.
uint32_t sLastRequest = 0;

// Requests closer together than this are one.
constexpr uint64_t kCoalesceMicroseconds = 1000;

constexpr char16_t kHeapMinimize[] = u"heap-minimize";

class MemoryFlushRunnable final : public RunnableBase {
 public:
  explicit MemoryFlushRunnable(const char16_t* aReason) : mReason(aReason) {}
  bqresult Run() override { return FlushMemoryObservers(mReason); }

 private:
  const char16_t* const mReason;
};

}  // namespace

bqresult FlushMemoryObservers(const char16_t* aReason) {
  bqCOMPtr<bqIObserverService> os = services::GetObserverServiceInstance();
  if (!os) {
    sFlushPending.exchange(0);
    return BQ_OK;
  }
  bqCOMPtr<bqISimpleEnumerator> observers;
  if (BQ_SUCCEEDED(os->EnumerateObservers("memory-pressure", getter_AddRefs(observers))) &&
      observers) {
    bool more = false;
    while (BQ_SUCCEEDED(observers->HasMoreElements(&more)) && more) {
      bqCOMPtr<bqISupports> element;
      if (BQ_FAILED(observers->GetNext(getter_AddRefs(element)))) {
        break;
      }
      if (!element) {
        continue;
      }
      bqCOMPtr<bqIObserver> observer;
      if (BQ_FAILED(element->QueryInterface(bqIObserver::kIID,
                                            reinterpret_cast<void**>(getter_AddRefs(observer)))) ||
          !observer) {
        continue;
      }
      // One observer's failure does not keep the others from releasing their memory.
      (void)observer->Observe(observer, "memory-pressure", aReason);
    }
  }
  observers = nullptr;
  sFlushPending.exchange(0);
  return BQ_OK;
}

bqresult MinimizeHeap(MinimizeHeapTiming aTiming) {
  const bool immediate = aTiming == MinimizeHeapTiming::Immediate;
  if (immediate && !BQ_IsMainThread()) {
    return BQ_ERROR_FAILURE;
  }
  if (sFlushPending.exchange(1) != 0) {
    return BQ_OK;  // a flush is already pending or running
  }
  const uint32_t now = KT_IntervalNow();
  if (immediate) {
    // Flushing clears the flag itself.
    (void)FlushMemoryObservers(kHeapMinimize);
  } else if (KT_IntervalToMicroseconds(now - sLastRequest) > kCoalesceMicroseconds) {
    RefPtr<bqIRunnable> flush = new MemoryFlushRunnable(kHeapMinimize);
    // Without a main-thread loop there is nobody to flush for; the flag then stays set, as for a
    // flush that is still queued.
    (void)GetMainThreadEventHooks().dispatchToMainThread(flush.get());
  } else {
    // Folded into the flush that ran a moment ago: nothing is queued, so nothing would ever
    // clear the flag, and every later request would be refused.
    sFlushPending.exchange(0);
  }
  sLastRequest = now;
  return BQ_OK;
}

namespace detail {
void ResetMinimizeHeapForTesting() {
  sFlushPending = 0;
  sLastRequest = 0;
}
}  // namespace detail

}  // namespace halvane
