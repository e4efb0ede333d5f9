// A named operating-system thread that runs a MessageLoop until it is stopped. Start, Stop and
// destruction belong to the owning thread; Init and CleanUp run on the new thread around the
// loop. Start returns once the new thread's loop exists and Init has run, so message_loop() may
// be used (from the owning thread) until Stop.
#ifndef IPC_DUVUROVA_SRC_BASE_THREAD_H_
#define IPC_DUVUROVA_SRC_BASE_THREAD_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "ipc/duvurova/src/base/MessageLoop.h"
#include "ipc/duvurova/src/base/ThreadPrimitives.h"

namespace base {

class Thread : public PlatformThread::Delegate {
 public:
  struct Options {
    MessageLoop::Type mMessageLoopType = MessageLoop::kDefaultLoop;
    size_t mStackSize = 0;  // 0: the system default
    uint32_t mTransientHangTimeoutMs = 0;
    uint32_t mPermanentHangTimeoutMs = 0;
  };

  explicit Thread(const char* aName);
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool Start();
  bool StartWithOptions(const Options& aOptions);
  // Quits the thread's loop and joins it; nothing when the thread was never started.
  void Stop();

  MessageLoop* message_loop() const { return mMessageLoop; }
  const std::string& thread_name() const { return mName; }
  DWORD thread_id() const { return mThreadId; }

 protected:
  // On the new thread, before the loop runs and after it has returned.
  virtual void Init() {}
  virtual void CleanUp() {}

  void ThreadMain() override;

 private:
  struct StartupData;

  StartupData* mStartupData = nullptr;
  HANDLE mThread = nullptr;
  MessageLoop* mMessageLoop = nullptr;
  DWORD mThreadId = 0;
  std::string mName;
};

}  // namespace base

#endif  // IPC_DUVUROVA_SRC_BASE_THREAD_H_
