// The runnable interfaces: every piece of asynchronous work is a bqIRunnable posted to an event
// target; it may also carry a queue priority, be discardable or be cancelable.
#ifndef KELCOM_THREADS_BQIRUNNABLE_H_
#define KELCOM_THREADS_BQIRUNNABLE_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "platform/hlvglue/TimeStamp.h"

class bqIEventTarget;

class bqIRunnable : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x4a2abaf0, 0x6886, 0x11d3, {0x93, 0x82, 0x00, 0x10, 0x4b, 0xa0, 0xfd, 0x40}})
  virtual bqresult Run() = 0;
};

class bqIRunnablePriority : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xe75aa42a, 0x80a9, 0x11e6, {0xaf, 0xb5, 0xe8, 0x9d, 0x87, 0x34, 0x8e, 0x2c}})

  static constexpr uint32_t PRIORITY_IDLE = 0;
  static constexpr uint32_t PRIORITY_DEFERRED_TIMERS = 1;
  static constexpr uint32_t PRIORITY_LOW = 2;
  static constexpr uint32_t PRIORITY_NORMAL = 4;
  static constexpr uint32_t PRIORITY_MEDIUMHIGH = 5;
  static constexpr uint32_t PRIORITY_INPUT_HIGH = 6;
  static constexpr uint32_t PRIORITY_VSYNC = 7;
  static constexpr uint32_t PRIORITY_RENDER_BLOCKING = 9;
  static constexpr uint32_t PRIORITY_CONTROL = 10;

  virtual bqresult GetPriority(uint32_t* aPriority) = 0;
};

// A runnable that must be told when it is dropped without running.
class bqIDiscardableRunnable : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xde93dc4c, 0x755c, 0x4cdc, {0x96, 0x76, 0x35, 0xc6, 0x48, 0x81, 0x59, 0x78}})
  virtual void OnDiscard() = 0;
};

class bqICancelableRunnable : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xde93dc4c, 0x5eea, 0x4eb7, {0xb6, 0xd1, 0xdb, 0xf1, 0xe0, 0xce, 0xf6, 0x5c}})
  virtual bqresult Cancel() = 0;
};

// A runnable for a thread's idle queue, which may be told its idle deadline and a timeout after
// which it runs anyway.
class bqIIdleRunnable : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x688be92e, 0x7ade, 0x4fdc, {0x9d, 0x83, 0x74, 0xcb, 0xef, 0xf4, 0xa5, 0x2c}})
  virtual void SetDeadline(halvane::TimeStamp aDeadline) = 0;
  virtual void SetTimer(uint32_t aDelayMs, bqIEventTarget* aTarget) = 0;
};

namespace halvane {

// Queue priorities; the same numbers as the bqIRunnablePriority constants.
enum class EventQueuePriority : uint32_t {
  Idle = 0,
  DeferredTimers = 1,
  Low = 2,
  Normal = 4,
  MediumHigh = 5,
  InputHigh = 6,
  Vsync = 7,
  RenderBlocking = 9,
  Control = 10,
};

}  // namespace halvane

#endif  // KELCOM_THREADS_BQIRUNNABLE_H_
