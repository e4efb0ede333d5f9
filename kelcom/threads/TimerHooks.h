// The one-shot timers the threading core needs before the timer thread exists. The timer thread
// installs a factory at start-up; until then delayed dispatch fails with BQ_ERROR_NOT_AVAILABLE.
#ifndef KELCOM_THREADS_TIMERHOOKS_H_
#define KELCOM_THREADS_TIMERHOOKS_H_

#include <stddef.h>
#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/bqIEventTarget.h"

class bqITimer;

// Called on the timer's target when the timer fires.
class bqITimerCallback : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xa796816d, 0x7d47, 0x4348, {0x9a, 0xb8, 0xc7, 0xae, 0xb3, 0x21, 0x6a, 0x7d}})
  virtual bqresult Notify(bqITimer* aTimer) = 0;
};

class bqIObserver;

using bqTimerCallbackFunc = void (*)(bqITimer* aTimer, void* aClosure);

// A callback run on an event target after a delay, once or repeatedly. Delays are milliseconds,
// or ticks of the high-resolution clock in the HighResolution forms.
class bqITimer : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x3de4b105, 0x363c, 0x482c, {0xa4, 0x09, 0xba, 0xac, 0x83, 0xa0, 0x1b, 0xfc}})
  static constexpr uint32_t TYPE_ONE_SHOT = 0;
  static constexpr uint32_t TYPE_REPEATING_SLACK = 1;
  static constexpr uint32_t TYPE_REPEATING_PRECISE = 2;
  static constexpr uint32_t TYPE_REPEATING_PRECISE_CAN_SKIP = 3;
  static constexpr uint32_t TYPE_REPEATING_SLACK_LOW_PRIORITY = 4;
  static constexpr uint32_t TYPE_ONE_SHOT_LOW_PRIORITY = 5;
  using SizeOfFn = size_t (*)(const void*);

  // Arms the timer with an observer told "timer-callback" with the timer as subject.
  virtual bqresult Init(bqIObserver* aObserver, uint32_t aDelayMs, uint32_t aType) = 0;
  virtual bqresult InitWithCallback(bqITimerCallback* aCallback, uint32_t aDelayMs,
                                    uint32_t aType) = 0;
  virtual bqresult InitHighResolutionWithCallback(bqITimerCallback* aCallback,
                                                  int64_t aDelayTicks, uint32_t aType) = 0;
  // After Cancel the callback is not called (a firing already posted is dropped).
  virtual bqresult Cancel() = 0;
  virtual bqresult InitWithNamedFuncCallback(bqTimerCallbackFunc aFunc, void* aClosure,
                                             uint32_t aDelayMs, uint32_t aType,
                                             const char* aName) = 0;
  virtual bqresult InitHighResolutionWithNamedFuncCallback(bqTimerCallbackFunc aFunc,
                                                           void* aClosure, int64_t aDelayTicks,
                                                           uint32_t aType, const char* aName) = 0;
  virtual bqresult GetDelay(uint32_t* aDelayMs) = 0;
  virtual bqresult SetDelay(uint32_t aDelayMs) = 0;
  virtual bqresult GetType(uint32_t* aType) = 0;
  virtual bqresult SetType(uint32_t aType) = 0;
  virtual bqresult GetClosure(void** aClosure) = 0;
  virtual bqresult GetCallback(bqITimerCallback** aCallback) = 0;
  virtual bqresult GetTarget(bqIEventTarget** aTarget) = 0;
  // BQ_ERROR_ALREADY_INITIALIZED once a callback is set; null means the calling thread.
  virtual bqresult SetTarget(bqIEventTarget* aTarget) = 0;
  virtual bqresult GetName(bqACString& aName) = 0;
  virtual bqresult GetAllowedEarlyFiringMicroseconds(uint32_t* aResult) = 0;
  virtual size_t SizeOfIncludingThis(SizeOfFn aMallocSizeOf) = 0;
};

namespace halvane {

// Arms a timer of aType that calls aCallback on aTarget after aDelayMs.
using CreateTimerWithCallbackFn = bqresult (*)(bqITimerCallback* aCallback, uint32_t aDelayMs,
                                               uint32_t aType, bqIEventTarget* aTarget,
                                               bqITimer** aResult);

// Installs (or, with null, removes) the timer factory.
void SetTimerFactory(CreateTimerWithCallbackFn aFactory);
bqresult CreateTimerWithCallback(bqITimerCallback* aCallback, uint32_t aDelayMs, uint32_t aType,
                                 bqIEventTarget* aTarget, bqITimer** aResult);

}  // namespace halvane

#endif  // KELCOM_THREADS_TIMERHOOKS_H_
