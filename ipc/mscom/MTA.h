// The process's multithreaded apartment: Ensure makes sure the process has one (the implicit MTA
// when COM offers it, else the persistent "COM MTA" thread), and SyncRun runs work on the
// persistent thread and returns when it has run.
//
//   MTAAccess::SyncRun([&] { result = CreateSomethingAgile(); });
#ifndef IPC_MSCOM_MTA_H_
#define IPC_MSCOM_MTA_H_

#include <functional>

#include "kelcom/threads/bqThread.h"
#include "platform/win/wintypes.h"

namespace halvane::mscom {

class MTAAccess {
 public:
  static void Ensure();
  // Never from the "COM MTA" thread itself, which would wait for itself. Without a thread (the
  // thread manager is not running, or the thread is gone) nothing runs.
  static void SyncRun(std::function<void()> aWork);
  // The "COM MTA" thread, created on first use; null when it cannot be made.
  static RefPtr<bqIThread> PersistentThread();

 private:
  // Under the thread lock.
  static bool CreatePersistentThread(RefPtr<bqIThread>& aThread);
};

// Whether the calling thread stands in the multithreaded apartment (explicitly or implicitly).
bool IsCurrentThreadInMTA();
// Whether it stands in the MTA through its own CoInitializeEx (not the implicit MTA).
bool IsCurrentThreadExplicitMTA();
// The thread id of the caller of the incoming COM call being served, or 0.
DWORD CallerThreadId();

}  // namespace halvane::mscom

#endif  // IPC_MSCOM_MTA_H_
