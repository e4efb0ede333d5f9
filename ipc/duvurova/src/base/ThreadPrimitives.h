// The small platform layer under the message loop: thread-local slots, raw operating-system
// threads and Windows events. A ThreadLocalSlot index is process-wide, its value per thread; a
// WaitableEvent may be signalled from any thread and waited on from any thread.
#ifndef IPC_DUVUROVA_SRC_BASE_THREADPRIMITIVES_H_
#define IPC_DUVUROVA_SRC_BASE_THREADPRIMITIVES_H_

#include <stddef.h>
#include <stdint.h>

#include "ipc/duvurova/src/base/Time.h"
#include "platform/win/wintypes.h"

namespace base {

class ThreadLocalSlot {
 public:
  // Takes a new index; running out of indexes stops the process.
  void AllocateSlot();
  // Frees the index; a failure is logged.
  void FreeSlot();
  void* GetValue() const;
  // A failure stops the process.
  void SetValue(void* aValue);

 private:
  DWORD mIndex = 0;
};

class PlatformThread {
 public:
  // What a created thread runs (the Thread class implements it).
  class Delegate {
   public:
    virtual void ThreadMain() = 0;

   protected:
    ~Delegate() = default;
  };

  static DWORD CurrentId();
  // Starts aDelegate->ThreadMain() on a new thread; a non-zero stack size is a reservation.
  static bool Create(size_t aStackSize, Delegate* aDelegate, HANDLE* aOutHandle);
  // Waits for the thread to end, then closes its handle.
  static void Join(HANDLE aHandle);
  // Names the calling thread through the component model.
  static void SetName(const char* aName);
};

class WaitableEvent {
 public:
  enum class ResetPolicy { kAutomatic, kManual };
  enum class InitialState { kNotSignaled, kSignaled };

  // Failure to create the event stops the process.
  WaitableEvent(ResetPolicy aReset, InitialState aInitial);
  ~WaitableEvent();
  WaitableEvent(const WaitableEvent&) = delete;
  WaitableEvent& operator=(const WaitableEvent&) = delete;

  void Signal();
  // Waits without limit; true when signalled.
  bool Wait();
  // Waits for aDelta rounded up to milliseconds; false on time-out (and on failure, logged).
  bool TimedWait(TimeDelta aDelta);
  HANDLE Handle() const { return mEvent; }

 private:
  HANDLE mEvent;
};

}  // namespace base

#endif  // IPC_DUVUROVA_SRC_BASE_THREADPRIMITIVES_H_
