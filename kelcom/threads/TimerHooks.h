// The one-shot timers the threading core needs before the timer thread exists. The timer thread
// installs a factory at start-up; until then delayed dispatch fails with BQ_ERROR_NOT_AVAILABLE.
#ifndef KELCOM_THREADS_TIMERHOOKS_H_
#define KELCOM_THREADS_TIMERHOOKS_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/threads/bqIEventTarget.h"

class bqITimer;

// Called on the timer's target when the timer fires.
class bqITimerCallback : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xa796816d, 0x7d47, 0x4348, {0x9a, 0xb8, 0xc7, 0xae, 0xb3, 0x21, 0x6a, 0x7d}})
  virtual bqresult Notify(bqITimer* aTimer) = 0;
};

class bqITimer : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x3de4b105, 0x363c, 0x482c, {0xa4, 0x09, 0xba, 0xac, 0x83, 0xa0, 0x1b, 0xfc}})
  static constexpr uint32_t TYPE_ONE_SHOT = 0;
  // After Cancel the callback is not called (a firing already posted is dropped).
  virtual bqresult Cancel() = 0;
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
