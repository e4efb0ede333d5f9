// The waiting half of a MessageLoop: a pump runs the loop's turns through MessagePumpDelegate,
// sleeps when there is nothing to do and is woken by ScheduleWork from any thread. Everything
// else is called on the pump's own thread. Pumps are reference counted because a poster keeps a
// reference while it wakes one whose loop may already be going away.
#ifndef IPC_DUVUROVA_SRC_BASE_MESSAGEPUMP_H_
#define IPC_DUVUROVA_SRC_BASE_MESSAGEPUMP_H_

#include <stdint.h>

#include <atomic>

#include "ipc/duvurova/src/base/Time.h"

class bqISerialEventTarget;

namespace base {

// What a pump calls on its loop. Each answers whether it did work.
class MessagePumpDelegate {
 public:
  virtual bool DoWork() = 0;
  // *aNextDelayedWorkTime receives the run time of the next delayed task (null when none).
  virtual bool DoDelayedWork(TimeTicks* aNextDelayedWorkTime) = 0;
  virtual bool DoIdleWork() = 0;

 protected:
  ~MessagePumpDelegate() = default;
};

class MessagePump {
 public:
  uint32_t AddRef() { return mRefCnt.fetch_add(1) + 1; }
  uint32_t Release() {
    const uint32_t count = mRefCnt.fetch_sub(1) - 1;
    if (count == 0) {
      delete this;
    }
    return count;
  }

  // Runs turns until Quit.
  virtual void Run(MessagePumpDelegate* aDelegate) = 0;
  // Makes the current Run return at its next check.
  virtual void Quit() = 0;
  // Any thread: DoWork is called soon.
  virtual void ScheduleWork() = 0;
  virtual void ScheduleWorkForNestedLoop() { ScheduleWork(); }
  // The earliest delayed task is due at aDelayedWorkTime.
  virtual void ScheduleDelayedWork(const TimeTicks& aDelayedWorkTime) = 0;
  // The component-model thread the pump runs on; none for the Windows pumps.
  virtual bqISerialEventTarget* ComponentThread() { return nullptr; }

 protected:
  MessagePump() = default;
  virtual ~MessagePump() = default;

 private:
  std::atomic<uint32_t> mRefCnt{0};
};

}  // namespace base

#endif  // IPC_DUVUROVA_SRC_BASE_MESSAGEPUMP_H_
