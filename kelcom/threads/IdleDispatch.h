// Dispatch to a thread's idle queue with a deadline: the runnable runs in an idle turn, or when
// its timeout fires, whichever comes first. Also the synchronous round trip that runs a runnable
// on another target while the calling thread keeps serving its own events.
#ifndef KELCOM_THREADS_IDLEDISPATCH_H_
#define KELCOM_THREADS_IDLEDISPATCH_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "kelcom/threads/bqThread.h"

namespace halvane {

// A runnable that is not an idle runnable itself is wrapped.
bqresult IdleDispatchToThread(RefPtr<bqIRunnable>&& aRunnable, uint32_t aTimeoutMs,
                              bqIThread* aThread,
                              EventQueuePriority aPriority = EventQueuePriority::Idle);
bqresult IdleDispatchToCurrentThread(RefPtr<bqIRunnable>&& aRunnable, uint32_t aTimeoutMs,
                                     EventQueuePriority aPriority = EventQueuePriority::Idle);
// Leaves the caller's reference alone. A timeout of 0 means no timeout.
bqresult IdleDispatchToMainThread(bqIRunnable* aRunnable, uint32_t aTimeoutMs);

// Runs aRunnable on aTarget and processes the calling thread's events until it has finished.
bqresult DispatchAndSpinUntilComplete(const char* aReason, bqIEventTarget* aTarget,
                                      RefPtr<bqIRunnable>&& aRunnable);

}  // namespace halvane

#endif  // KELCOM_THREADS_IDLEDISPATCH_H_
