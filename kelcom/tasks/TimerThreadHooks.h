// What the timer thread asks of the telemetry and the profiler, and the random source of its
// chaos-mode jitter. Without a telemetry service the wake-up counts are dropped; without a
// profiler no marker is wanted and none is recorded.
#ifndef KELCOM_TASKS_TIMERTHREADHOOKS_H_
#define KELCOM_TASKS_TIMERTHREADHOOKS_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "platform/hlvglue/TimeStamp.h"

namespace halvane {

// The custom distribution of timers fired per wake-up of the timer thread.
constexpr uint32_t kTimersFiredPerWakeupMetricId = 6648;

// One marker the timer thread records on the "Timer" thread.
struct TimerThreadMarker {
  // "AddTimer", "RemoveTimer", "Timer", "AfterSleep", "TimerThread::Wait", "PostTimerEvent"
  const char* mName;
  const char* mType;       // "AddRemoveTimer", "Timer", or null for an untyped marker
  const char* mTimerName;  // the timer's name; null for markers of the thread itself
  TimeStamp mStart;        // interval markers; both null for an instant
  TimeStamp mEnd;
  int64_t mDelayTicks;
  const char* mTimerTypeName;  // "Timer" markers: TimerThread::TimerTypeName of the timer's type
  bool mCanceled;
  bool mScriptTimer;   // the timer belongs to script ("nonfunction:JS", "Anonymous_...")
  int32_t mThreadId;   // the profiler id of the thread that added, removed or ran the timer
  // The profiler id of the "Timer" thread, for markers recorded elsewhere (the firing, on the
  // timer's target); 0 where the marker is recorded on the "Timer" thread's behalf directly.
  int32_t mTimerThreadId = 0;
};

struct TimerThreadHooks {
  // Adds aLength samples to the telemetry custom distribution aMetricId.
  void (*accumulateDistribution)(uint32_t aMetricId, const uint32_t* aSamples, uint32_t aLength);
  // A random whole number below aBound (aBound > 0), for the chaos-mode jitter.
  uint32_t (*chaosRandomBelow)(uint32_t aBound);
  // The calling thread's profiler id.
  int32_t (*profilerThreadId)();
  // Whether the profiler collects markers for the "Timer" thread.
  bool (*timerMarkersWanted)();
  void (*addMarker)(const TimerThreadMarker& aMarker);
};

Seam<TimerThreadHooks>& TimerThreadSeam();
inline const TimerThreadHooks& GetTimerThreadHooks() { return TimerThreadSeam().Get(); }
inline const TimerThreadHooks& DefaultTimerThreadHooks() { return TimerThreadSeam().Defaults(); }

}  // namespace halvane

#endif  // KELCOM_TASKS_TIMERTHREADHOOKS_H_
