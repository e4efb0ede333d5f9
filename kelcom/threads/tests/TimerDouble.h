// A base for test timers: every operation but the reference counting answers
// BQ_ERROR_NOT_IMPLEMENTED until the double overrides it.
#ifndef KELCOM_THREADS_TESTS_TIMERDOUBLE_H_
#define KELCOM_THREADS_TESTS_TIMERDOUBLE_H_

#include "kelcom/threads/TimerHooks.h"

namespace halvane::testing {

// Lets a test override just the operations that its code under test calls. Nothing here implements
// reference counting, so that is left to the derived double.
class TimerDouble : public bqITimer {
 public:
  // The arguments are unnamed and untouched: no observer is kept and no reference is taken, so a
  // double that has to hold its target does so in its own override.
  bqresult Init(bqIObserver*, uint32_t, uint32_t) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult InitWithCallback(bqITimerCallback*, uint32_t, uint32_t) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult InitHighResolutionWithCallback(bqITimerCallback*, int64_t, uint32_t) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult Cancel() override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult InitWithNamedFuncCallback(bqTimerCallbackFunc, void*, uint32_t, uint32_t,
                                     const char*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult InitHighResolutionWithNamedFuncCallback(bqTimerCallbackFunc, void*, int64_t, uint32_t,
                                                   const char*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  // The failing getters leave their out-parameters as they were, so a caller must check the result
  // before reading the value.
  bqresult GetDelay(uint32_t*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult SetDelay(uint32_t) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetType(uint32_t*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult SetType(uint32_t) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetClosure(void**) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetCallback(bqITimerCallback**) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetTarget(bqIEventTarget**) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult SetTarget(bqIEventTarget*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetName(bqACString&) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetAllowedEarlyFiringMicroseconds(uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  // Unlike the rest, this answers with a value: whatever the given function measures at this
  // object's address. Memory owned by a derived double's members is not added, so a double that
  // wants it counted must override this.
  size_t SizeOfIncludingThis(SizeOfFn aMallocSizeOf) override { return aMallocSizeOf(this); }
};

}  // namespace halvane::testing

#endif  // KELCOM_THREADS_TESTS_TIMERDOUBLE_H_
