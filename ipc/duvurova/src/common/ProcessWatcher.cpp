/*
 * Takes over the handle of a child process and sees that the child is reaped, by waiting for it or
 * by killing it. EnsureProcessTerminated gives a child that still runs to a ChildProcessReaper,
 * which watches the handle. Without force the reaper holds a reference to itself and also observes
 * the loop's destruction, where it waits within a budget shared by all loops; with force a delayed
 * task holds it. The path that reaps the child sets mProcess to null, which tells the others that
 * nothing is left to do.
 */
#include "ipc/duvurova/src/common/ProcessWatcher.h"

#include <atomic>

#include "ipc/duvurova/src/base/BaseLogMessage.h"
#include "ipc/duvurova/src/base/MessageLoop.h"
#include "ipc/duvurova/src/base/ObjectWatcher.h"
#include "ipc/duvurova/src/base/ProcessUtil.h"
#include "kelcom/threads/RunnableBase.h"
#include "platform/hlvglue/TimeStamp.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/kernel32.h"

namespace {

constexpr uint32_t kForcedKillDelayMs = 2000;
constexpr uint32_t kKilledExitCode = 2;
constexpr DWORD kBreakInAccess = 0x43A;
constexpr uintptr_t kBreakInParameter = 0x0043504900435049ull;

// Shared by every child still running when its loop goes; only ever decreases.
std::atomic<uint32_t> sShutdownBudgetMs{20000};

using DbgBreakPointFn = void (*)();

// Makes a child that did not end in time crash, so that it leaves a report.
void BreakIntoHungChild(HANDLE aProcess) {
  HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
  if (!ntdll) {
    DUVUROVA_LOG(kError) << "couldn't find ntdll.dll: error " << int(GetLastError());
    return;
  }
  FARPROC breakPoint = GetProcAddress(ntdll, "DbgBreakPoint");
  if (!breakPoint) {
    DUVUROVA_LOG(kError) << "couldn't find DbgBreakPoint: error " << int(GetLastError());
    return;
  }
  HANDLE process = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), aProcess, GetCurrentProcess(), &process,
                       kBreakInAccess, FALSE, 0)) {
    DUVUROVA_LOG(kError) << "OpenProcess: error " << int(GetLastError());
    return;
  }
  // The address was looked up in this process but is run in the child, which relies on Windows
  // mapping ntdll.dll at the same base in both.
  HANDLE thread = CreateRemoteThread(
      process, nullptr, 0,
      reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(breakPoint)),
      reinterpret_cast<LPVOID>(kBreakInParameter), 0, nullptr);
  if (!thread) {
    DUVUROVA_LOG(kError) << "CreateRemoteThread: error " << int(GetLastError());
  } else {
    CloseHandle(thread);
  }
  CloseHandle(process);
}

class ChildProcessReaper final : public halvane::RunnableBase,
                                 public base::ObjectWatcher::Delegate,
                                 public base::MessageLoop::DestructionObserver {
 public:
  ChildProcessReaper(HANDLE aProcess, bool aForce) : mProcess(aProcess), mForce(aForce) {}

  void StartWatching() { (void)mWatcher.StartWatching(mProcess, this); }  // logged on failure

  // Called by the watcher when the child ends, and by Run after a kill.
  void OnObjectSignaled(HANDLE) override {
    mWatcher.StopWatching();
    CloseHandle(mProcess);
    mProcess = nullptr;
    if (!mForce) {
      base::MessageLoop::current()->RemoveDestructionObserver(this);
      Release();  // it owned itself
    }
  }

  bqresult Run() override {
    // Null means that the child ended within the delay and OnObjectSignaled has already closed the
    // handle.
    if (mProcess) {
      (void)base::KillProcess(mProcess, kKilledExitCode);  // it may have ended meanwhile
      OnObjectSignaled(mProcess);
    }
    return BQ_OK;
  }

  void WillDestroyLoop() override {
    if (!mProcess) return;
    DWORD exitCode = 0;
    // A failed query counts as still running, and so does a child whose real exit code equals
    // STILL_ACTIVE; the wait below then returns at once for one that has ended.
    const bool ended = GetExitCodeProcess(mProcess, &exitCode) && exitCode != STILL_ACTIVE;
    if (!KT_GetEnv("HLV_TEST_CHILD_EXIT_HANG") && !ended) {
      const int pid = base::GetProcessIdOf(mProcess);
      const uint32_t budget = sShutdownBudgetMs.load();
      if (budget != 0) {
        DUVUROVA_LOG(kWarning) << "Process " << pid
                               << " may be hanging at shutdown; will wait for up to "
                               << int(budget) << "ms";
      }
      const halvane::TimeStamp start = halvane::TimeStamp::Now();
      // With a budget of 0 this only polls, so a child that still runs goes straight on to the
      // break-in.
      const DWORD result = WaitForSingleObject(mProcess, budget);
      double elapsedMs =
          halvane::BaseTimeDurationPlatformUtils::ToSeconds(halvane::TimeStamp::Now() - start) *
          1000.0;
      // Clamped to the budget read above: a wait measured as 20,015 ms against 20,000 takes off
      // 20,000, and one of 3,200 ms leaves 16,800.
      uint32_t elapsed = elapsedMs < 0 ? 0 : elapsedMs > budget ? budget : uint32_t(elapsedMs);
      sShutdownBudgetMs.fetch_sub(elapsed);
      if (result == WAIT_TIMEOUT) {
        DUVUROVA_LOG(kError) << "Process " << pid
                             << " hanging at shutdown; attempting crash report (fatal error)";
        BreakIntoHungChild(mProcess);
      } else if (result == WAIT_FAILED) {
        DUVUROVA_LOG(kError) << "Waiting for process " << pid << " failed; error "
                             << int(GetLastError());
      }
    }
    (void)WaitForSingleObject(mProcess, INFINITE);
    CloseHandle(mProcess);
    mProcess = nullptr;
    mWatcher.StopWatching();
    base::MessageLoop::current()->RemoveDestructionObserver(this);
    Release();
  }

 private:
  ~ChildProcessReaper() override {
    // Still holding the handle here means that neither the watcher nor Run got to the child, as
    // when the delayed task is dropped unrun.
    if (mProcess) {
      (void)base::KillProcess(mProcess, kKilledExitCode);  // it may have ended meanwhile
      CloseHandle(mProcess);
    }
  }

  HANDLE mProcess;
  base::ObjectWatcher mWatcher;
  const bool mForce;
};

}  // namespace

void ProcessWatcher::EnsureProcessTerminated(HANDLE aProcess, bool aForce) {
  // A wait of 0 ms only asks whether the child has ended. The handle was handed over, so it is
  // closed here even though no reaper is made.
  if (WaitForSingleObject(aProcess, 0) == WAIT_OBJECT_0) {
    CloseHandle(aProcess);
    return;
  }
  RefPtr<ChildProcessReaper> reaper = new ChildProcessReaper(aProcess, aForce);
  reaper->StartWatching();
  base::MessageLoop* loop = base::MessageLoop::current();
  if (!aForce) {
    loop->AddDestructionObserver(reaper.get());
    reaper.get()->AddRef();  // owns itself until the child ends or the loop goes
  } else {
    loop->PostTask(std::move(reaper), kForcedKillDelayMs);
  }
}

uint32_t ProcessWatcher::ShutdownBudgetForTesting() { return sShutdownBudgetMs.load(); }

void ProcessWatcher::SetShutdownBudgetForTesting(uint32_t aMilliseconds) {
  sShutdownBudgetMs = aMilliseconds;
}
