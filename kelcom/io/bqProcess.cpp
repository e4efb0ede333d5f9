#include "kelcom/io/bqProcess.h"

#include <stdlib.h>
#include <string.h>

#include "kelcom/io/LocalFileUtils.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/RunnableBase.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/kernel32.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/kernel32_sync.h"
#include "platform/win/shell32.h"
#include "platform/win/winnls.h"

BQ_IMPL_ISUPPORTS(bqProcess, bqIProcess, bqIObserver)

namespace {

constexpr const char* kShutdownTopic = "kelcom-shutdown";

class ProcessEndedRunnable final : public halvane::RunnableBase {
 public:
  explicit ProcessEndedRunnable(bqProcess* aProcess) : mProcess(aProcess) {}
  bqresult Run() override {
    mProcess->ProcessEnded();
    return BQ_OK;
  }

 private:
  RefPtr<bqProcess> mProcess;
};

bool IsQuotingNeeded(const char* aArg) {
  if (!*aArg) {
    return true;
  }
  return strpbrk(aArg, " \f\n\r\t\v") != nullptr;
}

void StopObservingShutdown(bqIObserver* aObserver) {
  if (bqCOMPtr<bqIObserverService> service = halvane::services::GetObserverService()) {
    // The observer may be gone already; there is nothing to undo.
    (void)service->RemoveObserver(aObserver, kShutdownTopic);
  }
}

}  // namespace

bqresult bqProcess::ComponentConstructor(const bqIID& aIID, void** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  RefPtr<bqProcess> process = new bqProcess();
  return process->QueryInterface(aIID, aResult);
}

bqresult bqProcess::Init(bqIFile* aExecutable) {
  if (mProgramFile) {
    return BQ_ERROR_ALREADY_INITIALIZED;
  }
  if (!aExecutable) {
    return BQ_ERROR_INVALID_ARG;
  }
  bool isFile = false;
  bqresult rv = aExecutable->IsFile(&isFile);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (!isFile) {
    return BQ_ERROR_FAILURE;
  }
  mProgramFile = aExecutable;
  rv = aExecutable->GetTarget(mProgramPath);
  if (BQ_FAILED(rv) || mProgramPath.IsEmpty()) {
    rv = aExecutable->GetPath(mProgramPath);
  }
  return rv;
}

int bqProcess::BuildCommandLine(const char* const* aArgs, bqString& aCommandLine,
                                uint32_t aCodePage) {
  aCommandLine.Truncate();
  if (!aArgs || !aArgs[0]) {
    return 0;
  }
  size_t size = 1;
  for (const char* const* arg = aArgs; *arg; ++arg) {
    size += 2 * strlen(*arg) + 3;
  }
  char* line = static_cast<char*>(malloc(size));
  if (!line) {
    return -1;
  }
  char* out = line;
  for (const char* const* arg = aArgs; *arg; ++arg) {
    if (arg != aArgs) {
      *out++ = ' ';
    }
    const bool quoted = IsQuotingNeeded(*arg);
    if (quoted) {
      *out++ = '"';
    }
    size_t backslashes = 0;
    for (const char* p = *arg; *p; ++p) {
      if (*p == '\\') {
        ++backslashes;
        continue;
      }
      if (*p == '"') {
        for (size_t i = 0; i < 2 * backslashes; ++i) {
          *out++ = '\\';
        }
        *out++ = '\\';
      } else {
        for (size_t i = 0; i < backslashes; ++i) {
          *out++ = '\\';
        }
      }
      *out++ = *p;
      backslashes = 0;
    }
    for (size_t i = 0; i < (quoted ? 2 * backslashes : backslashes); ++i) {
      *out++ = '\\';
    }
    if (quoted) {
      *out++ = '"';
    }
  }
  *out = 0;
  const int length = static_cast<int>(out - line);
  const int wide = MultiByteToWideChar(aCodePage, 0, line, length, nullptr, 0);
  if (wide > 0) {
    aCommandLine.SetLength(uint64_t(wide));
    MultiByteToWideChar(aCodePage, 0, line, length, aCommandLine.BeginWriting(), wide);
  }
  free(line);
  return 0;
}

bqresult bqProcess::Run(bool aBlocking, const char** aArgs, uint32_t aCount) {
  bqCString program;
  halvane::io::detail::Utf16ToUtf8(mProgramPath, program);
  const char** vector = static_cast<const char**>(calloc(aCount + 2, sizeof(char*)));
  if (!vector) {
    HLV_CRASH("Out of memory building an argument vector");
  }
  vector[0] = program.get();
  for (uint32_t i = 0; i < aCount; ++i) {
    vector[i + 1] = aArgs[i];
  }
  const bqresult rv = StartProcess(aBlocking, vector, nullptr, false, false);
  free(vector);
  return rv;
}

bqresult bqProcess::RunAsync(const char** aArgs, uint32_t aCount, bqIObserver* aObserver,
                             bool aHoldWeak) {
  bqCString program;
  halvane::io::detail::Utf16ToUtf8(mProgramPath, program);
  const char** vector = static_cast<const char**>(calloc(aCount + 2, sizeof(char*)));
  if (!vector) {
    HLV_CRASH("Out of memory building an argument vector");
  }
  vector[0] = program.get();
  for (uint32_t i = 0; i < aCount; ++i) {
    vector[i + 1] = aArgs[i];
  }
  const bqresult rv = StartProcess(false, vector, aObserver, aHoldWeak, false);
  free(vector);
  return rv;
}

namespace {

// The UTF-8 argument vector of 16-bit arguments; entries are freed by FreeWideVector.
const char** MakeUtf8Vector(const bqString& aProgram, const char16_t** aArgs, uint32_t aCount) {
  const char** vector = static_cast<const char**>(calloc(aCount + 2, sizeof(char*)));
  if (!vector) {
    HLV_CRASH("Out of memory building an argument vector");
  }
  vector[0] = CopyToNewUTF8String(aProgram);
  for (uint32_t i = 0; i < aCount; ++i) {
    const size_t length = std::char_traits<char16_t>::length(aArgs[i]);
    HLV_RELEASE_ASSERT(length <= bqString::kMax, "string is too large");
    vector[i + 1] = CopyToNewUTF8String(bqString(aArgs[i], length));
  }
  return vector;
}

void FreeVector(const char** aVector) {
  for (const char** entry = aVector; *entry; ++entry) {
    free(const_cast<char*>(*entry));
  }
  free(aVector);
}

}  // namespace

bqresult bqProcess::Runw(bool aBlocking, const char16_t** aArgs, uint32_t aCount) {
  const char** vector = MakeUtf8Vector(mProgramPath, aArgs, aCount);
  const bqresult rv = StartProcess(aBlocking, vector, nullptr, false, true);
  FreeVector(vector);
  return rv;
}

bqresult bqProcess::RunwAsync(const char16_t** aArgs, uint32_t aCount, bqIObserver* aObserver,
                              bool aHoldWeak) {
  const char** vector = MakeUtf8Vector(mProgramPath, aArgs, aCount);
  const bqresult rv = StartProcess(false, vector, aObserver, aHoldWeak, true);
  FreeVector(vector);
  return rv;
}

bqresult bqProcess::StartProcess(bool aBlocking, const char** aArgs, bqIObserver* aObserver,
                                 bool aHoldWeak, bool aArgsUtf8) {
  if (!mProgramFile) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (mWatching) {
    return BQ_ERROR_ALREADY_INITIALIZED;
  }
  if (aObserver) {
    if (aHoldWeak) {
      bqresult rv = BQ_OK;
      bqCOMPtr<bqIWeakReference> weak = GetWeakReferenceViaQuery(aObserver, &rv);
      if (BQ_FAILED(rv)) {
        return rv;
      }
      mObserver = weak.get();
      mObserverWeak = true;
    } else {
      mObserver = aObserver;
      mObserverWeak = false;
    }
  }
  {
    halvane::detail::MutexAutoLock lock(mLock);
    // A watcher let go at shutdown may still be waiting for its process (perhaps for ever); the
    // two must never share the fields, and waiting here could hang the caller.
    if (!mWatcherDone) {
      return BQ_ERROR_ALREADY_INITIALIZED;
    }
    mExitValue = -1;
    mPid = -1;
    mShutdownSeen = false;
  }
  bqString commandLine;
  const bool haveCommandLine = aArgs[1] || mNoShell;
  if (haveCommandLine) {
    if (BuildCommandLine(mNoShell ? aArgs : aArgs + 1, commandLine, aArgsUtf8 ? 65001 : CP_ACP) !=
        0) {
      return BQ_ERROR_FILE_EXECUTION_FAILED;
    }
  }
  bqString programPath;
  halvane::io::detail::Utf8ToUtf16(bqCString(aArgs[0]), programPath);

  HANDLE process = nullptr;
  const WORD show = mStartHidden ? 0 /* SW_HIDE */ : 1 /* SW_SHOWNORMAL */;
  if (mNoShell) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = show;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(programPath.get(), commandLine.BeginWriting(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &info)) {
      return BQ_ERROR_FILE_EXECUTION_FAILED;
    }
    CloseHandle(info.hThread);
    process = info.hProcess;
  } else {
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_NO_CONSOLE;
    info.lpFile = programPath.get();
    info.lpParameters = haveCommandLine ? commandLine.get() : nullptr;
    info.nShow = show;
    if (!ShellExecuteExW(&info)) {
      return BQ_ERROR_FILE_EXECUTION_FAILED;
    }
    process = info.hProcess;
  }
  {
    halvane::detail::MutexAutoLock lock(mLock);
    mProcessHandle = process;
  }
  {
    halvane::detail::MutexAutoLock lock(mLock);
    mPid = static_cast<int32_t>(GetProcessId(process));
  }
  // The watcher's reference, dropped when it has reported.
  AddRef();
  mRanBlocking = aBlocking;
  if (aBlocking) {
    WatchProcess(this);
    halvane::detail::MutexAutoLock lock(mLock);
    return mExitValue < 0 ? BQ_ERROR_FILE_EXECUTION_FAILED : BQ_OK;
  }
  {
    halvane::detail::MutexAutoLock lock(mLock);
    mWatcherDone = false;
  }
  // Detached: a process that never ends must not leave a thread for shutdown to join.
  if (!KT_CreateThread(KT_SYSTEM_THREAD, WatchProcess, this, KT_PRIORITY_NORMAL, KT_GLOBAL_THREAD,
                       KT_UNJOINABLE_THREAD, 0)) {
    {
      halvane::detail::MutexAutoLock lock(mLock);
      mWatcherDone = true;
    }
    Release();
    return BQ_ERROR_FAILURE;
  }
  mWatching = true;
  if (bqCOMPtr<bqIObserverService> service = halvane::services::GetObserverService()) {
    // Best effort: without the registration only that notification is missed.
    (void)service->AddObserver(this, kShutdownTopic, false);
  }
  return BQ_OK;
}

void bqProcess::WatchProcess(void* aProcess) {
  bqProcess* process = static_cast<bqProcess*>(aProcess);
  if (!process->mRanBlocking) {
    KT_SetCurrentThreadName("RunProcess");
  }
  HANDLE handle;
  {
    halvane::detail::MutexAutoLock lock(process->mLock);
    handle = process->mProcessHandle;
  }
  int32_t exit = -1;
  if (WaitForSingleObject(handle, INFINITE) != WAIT_FAILED) {
    DWORD code = 0;
    exit = GetExitCodeProcess(handle, &code) ? static_cast<int32_t>(code) : -1;
  }
  bool shutdownSeen;
  {
    halvane::detail::MutexAutoLock lock(process->mLock);
    CloseHandle(process->mProcessHandle);
    process->mProcessHandle = nullptr;
    process->mExitValue = exit;
    shutdownSeen = process->mShutdownSeen;
    if (!process->mRanBlocking) {
      process->mWatcherDone = true;
      process->mWatcherDoneChanged.notify_all();
    }
  }
  if (!shutdownSeen) {
    if (BQ_IsMainThread()) {
      process->ProcessEnded();
    } else {
      RefPtr<ProcessEndedRunnable> runnable = new ProcessEndedRunnable(process);
      (void)halvane::DispatchToMainThreadQueue(runnable);
    }
  }
  process->Release();
}

void bqProcess::WaitForWatcher() {
  halvane::detail::MutexAutoLock lock(mLock);
  while (!mWatcherDone) {
    mWatcherDoneChanged.wait(mLock);
  }
}

void bqProcess::ProcessEnded() {
  if (mWatching) {
    StopObservingShutdown(this);
    WaitForWatcher();
    mWatching = false;
  }
  int32_t exitValue;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    exitValue = mExitValue;
    mPid = -1;
  }
  bqCOMPtr<bqIObserver> observer;
  if (mObserver) {
    if (mObserverWeak) {
      bqCOMPtr<bqIWeakReference> weak;
      // A failed query leaves the pointer null, which is checked below.
      (void)CallQueryInterface(mObserver.get(), getter_AddRefs(weak));
      if (weak) {
        // A failed query leaves the pointer null, which is checked below.
        (void)QueryWeakReferent(weak, getter_AddRefs(observer));
      }
    } else {
      // A failed query leaves the pointer null, which is checked below.
      (void)CallQueryInterface(mObserver.get(), getter_AddRefs(observer));
    }
  }
  mObserver = nullptr;
  mObserverWeak = false;
  if (observer) {
    // A callback's failure is its own; the caller has nothing to undo.
    (void)observer->Observe(static_cast<bqIProcess*>(this),
                            exitValue != 0 ? "process-failed" : "process-finished", nullptr);
  }
}

bqresult bqProcess::Kill() {
  if (!mWatching) {
    return BQ_ERROR_FAILURE;
  }
  {
    halvane::detail::MutexAutoLock lock(mLock);
    if (!mProcessHandle || !TerminateProcess(mProcessHandle, 0)) {
      return BQ_ERROR_FAILURE;
    }
  }
  StopObservingShutdown(this);
  WaitForWatcher();
  mWatching = false;
  return BQ_OK;
}

bqresult bqProcess::Observe(bqISupports*, const char*, const char16_t*) {
  if (mWatching) {
    StopObservingShutdown(this);
    // Not waited for: the process may never end. The detached watcher frees itself when it does.
    mWatching = false;
  }
  mObserver = nullptr;
  mObserverWeak = false;
  halvane::detail::MutexAutoLock lock(mLock);
  mShutdownSeen = true;
  return BQ_OK;
}

void bqProcess::WaitForWatcherForTesting() { WaitForWatcher(); }

bqresult bqProcess::GetStartHidden(bool* aStartHidden) {
  *aStartHidden = mStartHidden;
  return BQ_OK;
}
bqresult bqProcess::SetStartHidden(bool aStartHidden) {
  mStartHidden = aStartHidden;
  return BQ_OK;
}
bqresult bqProcess::GetNoShell(bool* aNoShell) {
  *aNoShell = mNoShell;
  return BQ_OK;
}
bqresult bqProcess::SetNoShell(bool aNoShell) {
  mNoShell = aNoShell;
  return BQ_OK;
}

bqresult bqProcess::GetPid(int32_t* aPid) {
  if (!mWatching) {
    return BQ_ERROR_FAILURE;
  }
  halvane::detail::MutexAutoLock lock(mLock);
  if (mPid < 0) {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  *aPid = mPid;
  return BQ_OK;
}

bqresult bqProcess::GetExitValue(int32_t* aExitValue) {
  halvane::detail::MutexAutoLock lock(mLock);
  *aExitValue = mExitValue;
  return BQ_OK;
}

bqresult bqProcess::GetIsRunning(bool* aIsRunning) {
  *aIsRunning = mWatching;
  return BQ_OK;
}
