// The engine message pumps: a MessageLoop on a component-model thread (the main thread, or
// another thread owning IPC actors) makes the thread's engine event queue the master. The loop's
// tasks reach the thread as engine events (one work runnable per ScheduleWork), delayed tasks
// are driven by an engine timer, and idle work runs only when neither had anything to do. Each
// pump runs on its own thread only; ScheduleWork may come from any thread.
#ifndef IPC_GLUE_MESSAGEPUMP_H_
#define IPC_GLUE_MESSAGEPUMP_H_

#include "ipc/duvurova/src/base/MessagePumpDefault.h"
#include "ipc/duvurova/src/base/MessagePumpWin.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/hlvglue/Locks.h"

namespace halvane::ipc {

class PumpWorkRunnable;

// The neighbour that the child's main-thread pump hands its first run to.
struct EnginePumpHooks {
  // Runs the application shell's event loop on the main thread until the shell quits. The
  // default has no shell: it logs once and answers 0x80004005.
  bqresult (*runAppShell)() = nullptr;
};
const EnginePumpHooks& GetEnginePumpHooks();
void SetEnginePumpHooks(const EnginePumpHooks& aHooks);
// Installs hooks for the guard's lifetime and restores the earlier ones.
class AutoEnginePumpHooks {
 public:
  explicit AutoEnginePumpHooks(const EnginePumpHooks& aHooks);
  ~AutoEnginePumpHooks();
  AutoEnginePumpHooks(const AutoEnginePumpHooks&) = delete;
  AutoEnginePumpHooks& operator=(const AutoEnginePumpHooks&) = delete;

 private:
  EnginePumpHooks mSaved;
};

// The parent's main thread (kIpcParentLoop), and the base of the other engine pumps.
class MessagePump : public base::MessagePumpDefault {
 public:
  explicit MessagePump(bqISerialEventTarget* aEventTarget);

  void Run(base::MessagePumpDelegate* aDelegate) override;
  void ScheduleWork() override;
  void ScheduleWorkForNestedLoop() override {}
  void ScheduleDelayedWork(const base::TimeTicks& aDelayedWorkTime) override;
  bqISerialEventTarget* ComponentThread() override;

  // For tests: the delay the timer was last armed with, in ms (-1 before any arming).
  int64_t LastArmedDelayMs() const { return mLastArmedDelayMs; }

 protected:
  ~MessagePump() override;
  // The work runnable's timer entry: the loop's delayed work, and the next arming.
  void DoDelayedWorkFromTimer();

  RefPtr<bqISerialEventTarget> mEventTarget;
  RefPtr<bqTimer> mDelayedWorkTimer;
  int64_t mLastArmedDelayMs = -1;

 private:
  friend class PumpWorkRunnable;
  RefPtr<PumpWorkRunnable> mDoWorkEvent;
};

// A child's main thread (kIpcChildLoop): its first Run is the application shell's.
class MessagePumpForChildMainThread final : public MessagePump {
 public:
  MessagePumpForChildMainThread() : MessagePump(nullptr) {}
  void Run(base::MessagePumpDelegate* aDelegate) override;

 private:
  ~MessagePumpForChildMainThread() override = default;
  bool mFirstRun = true;
};

// Another component-model thread (kIpcNonMainLoop), given as event target.
class MessagePumpForNonMainThreads final : public MessagePump {
 public:
  explicit MessagePumpForNonMainThreads(bqISerialEventTarget* aEventTarget)
      : MessagePump(aEventTarget) {}
  void Run(base::MessagePumpDelegate* aDelegate) override;

 private:
  ~MessagePumpForNonMainThreads() override = default;
};

// A non-main component-model thread that also pumps window messages (kIpcNonMainUILoop). An
// engine event dispatched to the thread while it waits for window messages wakes it.
class MessagePumpForNonMainWindowsThreads final : public base::MessagePumpForUI {
 public:
  MessagePumpForNonMainWindowsThreads();

 protected:
  void DoRunLoop() override;

 private:
  class Observer;
  ~MessagePumpForNonMainWindowsThreads() override;

  // Holds the in-wait flag and the way back to this pump under one mutex, so that a dispatcher
  // still holding the observer after the pump has gone finds nothing to wake.
  RefPtr<Observer> mObserver;
};

}  // namespace halvane::ipc

#endif  // IPC_GLUE_MESSAGEPUMP_H_
