// An interface requestor made of two: GetInterface asks the first and, when that fails, the
// second. Either may be null. The two are released on the aggregate's release target (the thread
// that made it, unless another target was given), whichever thread drops the last reference.
#ifndef KELCOM_THREADS_BQINTERFACEREQUESTORAGG_H_
#define KELCOM_THREADS_BQINTERFACEREQUESTORAGG_H_

#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/threads/bqIEventTarget.h"

// The aggregate with one reference in *aResult; its release target is the calling thread's
// serial event target. Always BQ_OK.
bqresult CreateInterfaceRequestorAgg(bqIInterfaceRequestor* aFirst, bqIInterfaceRequestor* aSecond,
                                     bqIInterfaceRequestor** aResult);
// The same with aTarget as the release target (null: the calling thread's serial target).
bqresult CreateInterfaceRequestorAggOn(bqIInterfaceRequestor* aFirst,
                                       bqIInterfaceRequestor* aSecond, bqIEventTarget* aTarget,
                                       bqIInterfaceRequestor** aResult);

#endif  // KELCOM_THREADS_BQINTERFACEREQUESTORAGG_H_
