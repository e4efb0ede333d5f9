// The pump of threads that need neither window messages nor I/O completions: it sleeps on an
// auto-reset event until ScheduleWork signals it or the next delayed task is due.
#ifndef IPC_DUVUROVA_SRC_BASE_MESSAGEPUMPDEFAULT_H_
#define IPC_DUVUROVA_SRC_BASE_MESSAGEPUMPDEFAULT_H_

#include "ipc/duvurova/src/base/MessagePump.h"
#include "ipc/duvurova/src/base/ThreadPrimitives.h"

namespace base {

class MessagePumpDefault : public MessagePump {
 public:
  MessagePumpDefault();

  void Run(MessagePumpDelegate* aDelegate) override;
  void Quit() override;
  void ScheduleWork() override;
  void ScheduleDelayedWork(const TimeTicks& aDelayedWorkTime) override;

 protected:
  ~MessagePumpDefault() override = default;

  // Owning thread only, except the event.
  bool mKeepRunning = true;
  WaitableEvent mEvent;
  TimeTicks mDelayedWorkTime;
};

}  // namespace base

#endif  // IPC_DUVUROVA_SRC_BASE_MESSAGEPUMPDEFAULT_H_
