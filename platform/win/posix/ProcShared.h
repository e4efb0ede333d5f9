// Private to the process, thread, synchronisation and memory stand-ins: the handle kinds they
// define (events, timers, notifications, processes, threads) and small helpers they share.
#ifndef PLATFORM_WIN_POSIX_PROCSHARED_H_
#define PLATFORM_WIN_POSIX_PROCSHARED_H_

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/core/Handles.h"
#include "platform/win/core/LastError.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/wintypes.h"

namespace winpal::proc {

inline void SetError(DWORD aError) { winpal::SetThreadLastError(aError); }

// Reads a whole (small, possibly unseekable /proc) file; false when it cannot be opened.
bool ReadWholeFile(const char* aPath, std::string& aOut);

// The CPU directory of sysfs ("/sys/devices/system/cpu"); tests point it at a fixture tree.
std::string SysfsCpuRoot();
void SetSysfsCpuRootForTesting(const std::string& aRoot);  // empty: the host's

std::string ToUtf8(const WCHAR* aText);

// Real monotonic milliseconds for wait deadlines (not the overridable test clock: poll sleeps in
// real time).
int64_t MonotonicMs();

// A copy of this process's environment ("NAME=value" entries), taken under the lock that
// SetEnvironmentVariableW holds, so a process started on one thread never reads the table while
// another thread changes it.
std::vector<std::string> EnvironmentSnapshot();

// An event: an eventfd that is readable while the event is signalled.
class EventObject : public HandleObject {
 public:
  EventObject(int aFd, bool aManualReset);
  ~EventObject() override;
  int WaitFd() const override { return mFd; }
  bool ConsumeSignal() override;
  bool Set();
  void Reset();
  bool ManualReset() const { return mManualReset; }

 private:
  int mFd;
  bool mManualReset;
  // Counts the Sets; a waiter's load pairs with the setter's increment, so the waiter sees what
  // the setter did before (the race checker does not know the eventfd as a synchronisation).
  std::atomic<uint64_t> mSets{0};
};

// A semaphore: an eventfd in semaphore mode, so that each read takes one count.
class SemaphoreObject : public HandleObject {
 public:
  SemaphoreObject(int aFd, int64_t aMaximum);
  ~SemaphoreObject() override;
  int WaitFd() const override { return mFd; }
  bool ConsumeSignal() override;
  int Fd() const { return mFd; }
  int64_t Maximum() const { return mMaximum; }

 private:
  int mFd;
  int64_t mMaximum;
};

// A waitable timer: a timerfd that is readable once it has expired.
class TimerObject : public HandleObject {
 public:
  TimerObject(int aFd, bool aManualReset);
  ~TimerObject() override;
  int WaitFd() const override { return mFd; }
  bool ConsumeSignal() override;
  int Fd() const { return mFd; }

 private:
  int mFd;
  bool mManualReset;
};

// A process this process started (or the current one, for queries), waited on through a pidfd.
class ProcessObject : public HandleObject {
 public:
  // aPidFd < 0 for the current process. A process that is not this process's child (opened by
  // pid, or handed over) is never waited for: its end is seen on the pidfd, its code is unknown.
  ProcessObject(pid_t aPid, int aPidFd, bool aIsChild = true);
  ~ProcessObject() override;
  int WaitFd() const override { return mPidFd; }
  pid_t Pid() const { return mPid; }
  bool IsCurrent() const { return mPidFd < 0; }
  // STILL_ACTIVE while running, else the exit code; reaps the child once.
  DWORD ExitCode();
  // Kills the child and records the exit code it is to report. False with the last error set.
  bool Terminate(DWORD aExitCode);

 private:
  bool ReapLocked(bool aBlock);
  pid_t mPid;
  int mPidFd;
  bool mIsChild;
  std::mutex mLock;
  bool mReaped = false;
  bool mTerminated = false;
  DWORD mExitCode = STILL_ACTIVE;
  DWORD mTerminateCode = 0;
};

// The main thread of a child process: signalled when the process ends.
class ThreadObject : public HandleObject {
 public:
  ThreadObject(std::shared_ptr<ProcessObject> aProcess, pid_t aTid);
  int WaitFd() const override { return mProcess ? mProcess->WaitFd() : -1; }
  pid_t Tid() const { return mTid; }

 private:
  std::shared_ptr<ProcessObject> mProcess;
  pid_t mTid;
};

// The object of a child this process started and still holds, so that a second handle opened by
// pid shares its one reaping; null when there is none.
std::shared_ptr<ProcessObject> FindChildProcess(pid_t aPid);

// Leaves the mark that WaitForInputIdle looks for, once per process, when called on the main
// thread (the message wait calls it before it blocks).
void NoteWaitingForInput();

// The handles of an attribute list's handle list; false when it has none.
bool HandleListOf(const PROC_THREAD_ATTRIBUTE_LIST* aList, const HANDLE** aHandles,
                  size_t* aCount);

// Whether a handle is the current process (its pseudo-handle or a handle to itself).
bool IsCurrentProcess(HANDLE aProcess);
// The pid a process handle names; false with ERROR_INVALID_HANDLE.
bool PidOfProcessHandle(HANDLE aProcess, pid_t* aPid);
// A process's start as FILETIME (boot time plus its start in clock ticks), its user and kernel
// time in 100 ns; false when /proc no longer describes it.
bool ProcessTimesOf(pid_t aPid, FILETIME* aStart, FILETIME* aUser, FILETIME* aKernel);

// Waits on objects (null entries never signal). Returns the index that satisfied a wait-any,
// kWaitAllDone for a satisfied wait-all, kWaitTimedOut, or kWaitFailed with the last error set.
constexpr int kWaitAllDone = -2;
constexpr int kWaitTimedOut = -3;
constexpr int kWaitFailed = -4;
int WaitObjects(const std::vector<HandleObjectRef>& aObjects, bool aWaitAll, DWORD aMilliseconds);

}  // namespace winpal::proc

#endif  // PLATFORM_WIN_POSIX_PROCSHARED_H_
