// bqProcess: the component behind bqIProcess. A blocking run waits on the calling thread; an
// asynchronous one is watched by a "RunProcess" thread, which hands the end of the process to the
// main thread, where the observer is told. The watcher runs detached: it frees itself when the
// process ends, so "kelcom-shutdown" only stops telling anyone and leaves nothing to join.
#ifndef KELCOM_IO_BQPROCESS_H_
#define KELCOM_IO_BQPROCESS_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/io/bqIProcess.h"
#include "kelcom/services/bqIObserver.h"
#include "platform/hlvglue/Locks.h"
#include "platform/win/wintypes.h"

class bqProcess final : public bqIProcess, public bqIObserver {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  bqProcess() = default;
  static bqresult ComponentConstructor(const bqIID& aIID, void** aResult);

  bqresult Init(bqIFile* aExecutable) override;
  bqresult Kill() override;
  bqresult Run(bool aBlocking, const char** aArgs, uint32_t aCount) override;
  bqresult RunAsync(const char** aArgs, uint32_t aCount, bqIObserver* aObserver,
                    bool aHoldWeak) override;
  bqresult Runw(bool aBlocking, const char16_t** aArgs, uint32_t aCount) override;
  bqresult RunwAsync(const char16_t** aArgs, uint32_t aCount, bqIObserver* aObserver,
                     bool aHoldWeak) override;
  bqresult GetStartHidden(bool* aStartHidden) override;
  bqresult SetStartHidden(bool aStartHidden) override;
  bqresult GetNoShell(bool* aNoShell) override;
  bqresult SetNoShell(bool aNoShell) override;
  bqresult GetPid(int32_t* aPid) override;
  bqresult GetExitValue(int32_t* aExitValue) override;
  bqresult GetIsRunning(bool* aIsRunning) override;

  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

  // The Windows command line of an argument vector (null-terminated), quoted so that the child's
  // runtime splits it back into the same arguments; aCodePage converts the 8-bit arguments.
  // 0, or -1 when memory runs out.
  static int BuildCommandLine(const char* const* aArgs, bqString& aCommandLine, uint32_t aCodePage);

  // Runs on the main thread once the watched process has ended.
  void ProcessEnded();
  // Waits until the watcher of the last asynchronous run has recorded the end of the process, also
  // after "kelcom-shutdown" let it go (tests).
  void WaitForWatcherForTesting();

 private:
  ~bqProcess() = default;

  bqresult StartProcess(bool aBlocking, const char** aArgs, bqIObserver* aObserver, bool aHoldWeak,
                        bool aArgsUtf8);
  static void WatchProcess(void* aProcess);
  // Waits until the running watcher has recorded the exit value (main thread).
  void WaitForWatcher();

  // Main thread: an asynchronous run is watched and not yet reported, killed or let go.
  bool mWatching = false;
  // Guards mPid, mExitValue, mProcessHandle, mShutdownSeen and mWatcherDone.
  halvane::detail::MutexImpl mLock;
  halvane::detail::ConditionVariableImpl mWatcherDoneChanged;
  bool mShutdownSeen = false;
  bool mWatcherDone = true;
  bool mRanBlocking = false;
  bool mStartHidden = false;
  bool mNoShell = false;
  bqCOMPtr<bqIFile> mProgramFile;
  bqString mProgramPath;
  int32_t mPid = -1;
  bqCOMPtr<bqISupports> mObserver;  // a bqIObserver, or its bqIWeakReference when mObserverWeak
  bool mObserverWeak = false;
  int32_t mExitValue = -1;
  HANDLE mProcessHandle = nullptr;
};

#endif  // KELCOM_IO_BQPROCESS_H_
