// Heap minimising on request: asks every holder of discardable memory to let it go, by handing
// the "memory-pressure" observers the data "heap-minimize". An immediate request flushes at once
// on the main thread; a deferred one, from any thread, queues the flush as a main-thread event.
// Requests made while a flush is pending or running are folded into it.
#ifndef KELCOM_LIFECYCLE_MINIMIZEHEAP_H_
#define KELCOM_LIFECYCLE_MINIMIZEHEAP_H_

#include "kelcom/base/bqError.h"

namespace halvane {

enum class MinimizeHeapTiming { Deferred, Immediate };

// BQ_ERROR_FAILURE for an immediate request off the main thread; otherwise BQ_OK.
bqresult MinimizeHeap(MinimizeHeapTiming aTiming);

// Notifies each "memory-pressure" observer directly (itself as the subject, aReason as the
// data), then clears the pending flag. Main thread; always BQ_OK.
bqresult FlushMemoryObservers(const char16_t* aReason);

namespace detail {
void ResetMinimizeHeapForTesting();
}

}  // namespace halvane

#endif  // KELCOM_LIFECYCLE_MINIMIZEHEAP_H_
