// The per-thread task loop of the IPC layer. A thread owns at most one MessageLoop, created and
// destroyed on that thread; the loop owns the pump that decides how the thread waits. Tasks may
// be posted from any thread (PostTask, or the loop's event target); they run on the owning thread
// one per DoWork, delayed ones by run time (equal times in posting order), and non-nestable ones
// only outside nested runs. Run, Quit and the destruction observers belong to the owning thread.
//
//   base::MessageLoop loop(base::MessageLoop::kDefaultLoop);
//   loop.PostTask(NewRunnableFunction("Work", [] { ... }), 0);
//   loop.Run();  // until a task calls base::MessageLoop::current()->Quit()
#ifndef IPC_DUVUROVA_SRC_BASE_MESSAGELOOP_H_
#define IPC_DUVUROVA_SRC_BASE_MESSAGELOOP_H_

#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "ipc/duvurova/src/base/MessagePump.h"
#include "ipc/duvurova/src/base/MessagePumpWin.h"
#include "ipc/duvurova/src/base/Time.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/hlvglue/Locks.h"

namespace base {

struct PendingTask {
  RefPtr<bqIRunnable> mTask;
  TimeTicks mDelayedRunTime;  // null: as soon as possible
  uint32_t mSequenceNum = 0;  // assigned when the task enters the delayed heap
  bool mNestable = true;
};

class MessageLoop final : public MessagePumpDelegate {
 public:
  enum Type : int32_t {
    kDefaultLoop = 0,
    kUILoop = 1,
    kIOLoop = 2,
    kIpcChildLoop = 3,
    kIpcParentLoop = 4,
    kIpcNonMainLoop = 5,
    kIpcNonMainUILoop = 6,
  };

  // Told, on the owning thread, that the loop is being destroyed.
  class DestructionObserver {
   public:
    virtual void WillDestroyLoop() = 0;

   protected:
    ~DestructionObserver() = default;
  };

  class EventTarget;

  // Types 3 and 4 take no event target (the process stops otherwise); types 5 and 6 run on the
  // component-model thread given as aEventTarget. Values above 6 make a UI loop.
  explicit MessageLoop(Type aType, bqISerialEventTarget* aEventTarget = nullptr);
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // The calling thread's loop, or null.
  static MessageLoop* current();

  // Any thread. A delay below 1 ms (0 or negative) posts an immediate task. On a loop whose pump
  // runs on a component-model thread the runnable goes to that thread's queue instead.
  void PostTask(RefPtr<bqIRunnable>&& aTask, int32_t aDelayMs);
  // As PostTask, for a task that must not run inside a nested run; it waits for the outer level.
  void PostNonNestableTask(RefPtr<bqIRunnable>&& aTask);

  void Run();
  // Makes the innermost Run return once the pump finds no more work; outside Run it only logs.
  void Quit();

  void SetNestableTasksAllowed(bool aAllowed);
  bool NestableTasksAllowed() const { return mNestableTasksAllowed; }

  void AddDestructionObserver(DestructionObserver* aObserver);
  void RemoveDestructionObserver(DestructionObserver* aObserver);

  bqISerialEventTarget* SerialEventTarget();

  Type type() const { return mType; }
  MessagePump* pump() const { return mPump.get(); }
  const std::string& thread_name() const { return mThreadName; }
  void set_thread_name(const std::string& aName) { mThreadName = aName; }
  void set_hang_timeouts(uint32_t aTransientMs, uint32_t aPermanentMs) {
    mTransientHangTimeoutMs = aTransientMs;
    mPermanentHangTimeoutMs = aPermanentMs;
  }
  uint32_t transient_hang_timeout() const { return mTransientHangTimeoutMs; }
  uint32_t permanent_hang_timeout() const { return mPermanentHangTimeoutMs; }
  // True once the outermost Run has returned; read from other threads by the object watcher.
  bool IsShuttingDown() const { return mShuttingDown.load(std::memory_order_acquire); }

  // kIOLoop only: forwarded to the I/O pump.
  void RegisterIOHandler(HANDLE aFile, MessagePumpForIO::IOHandler* aHandler);
  bool WaitForIOCompletion(DWORD aTimeoutMs, MessagePumpForIO::IOHandler* aFilter);

  // MessagePumpDelegate, called by the pump on the owning thread.
  bool DoWork() override;
  bool DoDelayedWork(TimeTicks* aNextDelayedWorkTime) override;
  bool DoIdleWork() override;

 private:
  struct RunState {
    int32_t mRunDepth;
    bool mQuitReceived;
  };
  // Smallest run time first; equal times by sequence number.
  struct DelayedTaskLater {
    bool operator()(const PendingTask& aA, const PendingTask& aB) const {
      if (aA.mDelayedRunTime == aB.mDelayedRunTime) {
        return int32_t(aA.mSequenceNum - aB.mSequenceNum) > 0;
      }
      return aA.mDelayedRunTime > aB.mDelayedRunTime;
    }
  };

  void AddToIncomingQueue(PendingTask&& aTask);
  void ReloadWorkQueue();
  bool DeferOrRunPendingTask(PendingTask&& aTask);
  void RunTask(PendingTask&& aTask);
  void PushDelayed(PendingTask&& aTask);
  PendingTask PopDelayed();
  bool DeletePendingTasks();

  const Type mType;
  std::deque<PendingTask> mWorkQueue;
  std::vector<PendingTask> mDelayedWorkQueue;  // a heap ordered by DelayedTaskLater
  std::deque<PendingTask> mDeferredNonNestableWorkQueue;
  RefPtr<MessagePump> mPump;
  std::vector<DestructionObserver*> mDestructionObservers;
  int32_t mNotifyingObservers = 0;
  bool mNestableTasksAllowed = true;
  std::string mThreadName;
  // The only queue other threads touch; guarded by mIncomingQueueLock.
  std::deque<PendingTask> mIncomingQueue;
  halvane::detail::MutexImpl mIncomingQueueLock;
  RunState* mState = nullptr;
  const int32_t mRunDepthBase;
  std::atomic<bool> mShuttingDown{false};
  uint32_t mTransientHangTimeoutMs = 0;
  uint32_t mPermanentHangTimeoutMs = 0;
  uint32_t mNextSequenceNum = 0;
  RefPtr<EventTarget> mEventTarget;
};

// A runnable that quits the loop of the thread it runs on (the Thread class posts it).
RefPtr<bqIRunnable> NewThreadQuitRunnable();

}  // namespace base

#endif  // IPC_DUVUROVA_SRC_BASE_MESSAGELOOP_H_
