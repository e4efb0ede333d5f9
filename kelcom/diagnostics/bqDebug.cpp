/*
 * Builds one bounded report line from a severity and optional texts, prints it to standard error
 * and then carries out what the severity asks for. BQ_DebugBreak is the centre: the service's
 * reporting methods forward to it, and it reaches the environment, threads, profiler and crash
 * reporter through hooks. Assertions take their action from a behaviour decided from the
 * environment, while breaks and trapping assertions share a path that stops in a debugger or asks
 * a dialog program. The behaviour, dialog mode, assertion count and process label are
 * process-wide.
 */
#include "kelcom/diagnostics/bqDebug.h"

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "kelcom/base/ProcessStops.h"
#include "kelcom/diagnostics/DiagnosticsHooks.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/StackWalk.h"
#include "platform/win/kernel32.h"

namespace halvane {
namespace {

constexpr size_t kReportBufferSize = 764;

// Counts assertions only, not warnings, breaks or aborts. Relaxed order is enough because no other
// data is published through it.
std::atomic<int32_t> sAssertCount{0};
// Decided once; two threads deciding at once reach the same value, so plain words suffice.
AssertBehavior sAssertBehavior = AssertBehavior::Uninitialized;
enum class DialogMode : uint32_t { Undecided = 0, NoDialog = 1, Dialog = 2 };
DialogMode sDialogMode = DialogMode::Undecided;
const char* sProcessLabel = nullptr;

// A report buffer that keeps what fits (763 characters) and drops the rest silently.
class ReportBuffer {
 public:
  // Makes get() a valid empty string before the first Append.
  ReportBuffer() { mBuffer[0] = '\0'; }

  void Append(const char* aFormat, ...) __attribute__((format(printf, 2, 3))) {
    if (mLength >= kReportBufferSize - 1) {
      return;
    }
    va_list args;
    va_start(args, aFormat);
    int written = vsnprintf(mBuffer + mLength, kReportBufferSize - mLength, aFormat, args);
    va_end(args);
    // A negative return is a formatting error and leaves the length as it was.
    if (written > 0) {
      // vsnprintf returns the length the whole text would have had, so this can overshoot: with
      // 700 characters held, a 100-character piece gives 800, which is cut back to 763, the index
      // of the terminator.
      mLength += size_t(written);
      if (mLength > kReportBufferSize - 1) {
        mLength = kReportBufferSize - 1;
      }
    }
  }

  const char* get() const { return mBuffer; }

 private:
  char mBuffer[kReportBufferSize];
  size_t mLength = 0;
};

const char* ReportLabel(uint32_t aSeverity) {
  switch (aSeverity) {
    case BQ_DEBUG_ASSERTION:
      return "###!!! ASSERTION";
    case BQ_DEBUG_BREAK:
      return "###!!! BREAK";
    case BQ_DEBUG_ABORT:
      return "###!!! ABORT";
    default:
      return "WARNING";
  }
}

// The same labels without the "###!!!" prefix, for profiler markers.
const char* MarkerLabel(uint32_t aSeverity) {
  switch (aSeverity) {
    case BQ_DEBUG_ASSERTION:
      return "ASSERTION";
    case BQ_DEBUG_BREAK:
      return "BREAK";
    case BQ_DEBUG_ABORT:
      return "ABORT";
    default:
      return "WARNING";
  }
}

// Source paths that start with a run of relative steps ("..\..\..\") lose that run; a rooted
// path or one starting with a dot-name stays whole.
const char* ShortenSourcePath(const char* aFile) {
  // Null passes through, so the caller can still print "<unknown>".
  if (!aFile || aFile[0] == '/' || aFile[0] == '\\') {
    return aFile;
  }
  const char* p = aFile;
  const char* afterLastSlash = aFile;
  // "..\..\dom\Node.cpp" stops at 'd' and yields "dom\Node.cpp"; ".hidden/a.cpp" stops at 'h'
  // before any separator, so it comes back whole.
  while (*p == '.' || *p == '/' || *p == '\\') {
    if (*p == '/' || *p == '\\') {
      afterLastSlash = p + 1;
    }
    ++p;
  }
  return afterLastSlash;
}

AssertBehavior GetAssertBehavior() {
  if (sAssertBehavior != AssertBehavior::Uninitialized) {
    return sAssertBehavior;
  }
  // Warn is the default for an unset, empty or unrecognized value.
  sAssertBehavior = AssertBehavior::Warn;
  const char* value = GetDiagnosticsRuntime().getEnv("KELCOM_DEBUG_BREAK");
  if (!value || !*value) {
    return sAssertBehavior;
  }
  static const struct {
    const char* mName;
    AssertBehavior mBehavior;
  } kBehaviors[] = {
      {"warn", AssertBehavior::Warn},
      {"suspend", AssertBehavior::Suspend},
      {"stack", AssertBehavior::Stack},
      {"abort", AssertBehavior::Abort},
      {"trap", AssertBehavior::Trap},
      {"break", AssertBehavior::Trap},
      {"stack-and-abort", AssertBehavior::StackAndAbort},
  };
  for (const auto& entry : kBehaviors) {
    // The match is exact and case-sensitive; "break" is a second spelling of "trap".
    if (strcmp(value, entry.mName) == 0) {
      sAssertBehavior = entry.mBehavior;
      return sAssertBehavior;
    }
  }
  fprintf(stderr, "Unrecognized value of KELCOM_DEBUG_BREAK\n");
  return sAssertBehavior;
}

// The dialog program sits beside the engine library, or beside the program when the engine is
// linked into it.
bool GetDialogProgramPath(char16_t* aPath, size_t aCapacity) {
  // A null handle, when the library is not loaded under this name, makes GetModuleFileNameW return
  // the program's own path.
  HMODULE module = GetModuleHandleW(u"kelcom.dll");
  DWORD length = GetModuleFileNameW(module, aPath, DWORD(aCapacity));
  // A length equal to the capacity means the path was truncated.
  if (length == 0 || length >= aCapacity) {
    return false;
  }
  size_t nameStart = 0;
  for (size_t i = 0; i < length; ++i) {
    if (aPath[i] == u'\\') {
      nameStart = i + 1;
    }
  }
  static const char16_t kProgram[] = u"haltbox.exe";
  // Includes the terminator, so the copy below also ends the path: after "C:\app\" (7 units) the
  // 12 units of the name need a capacity of 19.
  constexpr size_t kProgramLength = sizeof(kProgram) / sizeof(kProgram[0]);
  if (nameStart + kProgramLength > aCapacity) {
    return false;
  }
  memcpy(aPath + nameStart, kProgram, sizeof(kProgram));
  return true;
}

// Runs the dialog program with the report as its whole command line; 4 when it did not start.
DWORD RunDialogProgram(const char* aReport) {
  // Length -1 makes the count include the terminator, so a converted report needs at least one
  // unit and zero means failure.
  int needed = MultiByteToWideChar(CP_UTF8, 0, aReport, -1, nullptr, 0);
  if (needed <= 0) {
    return 4;
  }
  size_t bytes = size_t(needed) * sizeof(char16_t);
  // CreateProcessW may modify its command line, so it gets a writable heap copy.
  auto* commandLine = static_cast<char16_t*>(malloc(bytes));
  if (!commandLine) {
    AbortOnOutOfMemory(bytes);
  }
  MultiByteToWideChar(CP_UTF8, 0, aReport, -1, commandLine, needed);

  char16_t path[2048];
  // Stays 4 unless the program ran and its exit code could be read.
  DWORD exitCode = 4;
  if (GetDialogProgramPath(path, sizeof(path) / sizeof(path[0]))) {
    STARTUPINFOW startup;
    memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info;
    memset(&info, 0, sizeof(info));
    constexpr DWORD kDetachedNormalPriority = 0x28;
    if (CreateProcessW(path, commandLine, nullptr, nullptr, FALSE, kDetachedNormalPriority, nullptr,
                       nullptr, &startup, &info)) {
      // Blocks the calling thread, without a time limit, until the dialog program exits.
      WaitForSingleObject(info.hProcess, INFINITE);
      if (!GetExitCodeProcess(info.hProcess, &exitCode)) {
        exitCode = 4;
      }
      CloseHandle(info.hProcess);
      CloseHandle(info.hThread);
    }
  }
  free(commandLine);
  return exitCode;
}

// An attached debugger gets the break directly only in NoDialog mode; otherwise the dialog program
// is asked, even in NoDialog mode when no debugger is present.
void DebugBreakOrDialog(const char* aReport) {
  if (sDialogMode == DialogMode::Undecided) {
    const char* value = GetDiagnosticsRuntime().getEnv("KELCOM_DEBUG_DLG");
    // Only the exact value "1" selects the dialog.
    sDialogMode = value && strcmp(value, "1") == 0 ? DialogMode::Dialog : DialogMode::NoDialog;
  }
  if (sDialogMode == DialogMode::NoDialog && IsDebuggerPresent()) {
    DebugBreak();
    return;
  }
  constexpr DWORD kIgnore = 5;
  constexpr DWORD kAbort = 3;
  DWORD answer = RunDialogProgram(aReport);
  if (answer == kIgnore) {
    return;
  }
  if (answer == kAbort) {
    // The Windows runtime's abort signal is 22.
    raise(SIGABRT);
    // Reached only if raise returns, for instance after a handler did; _exit ends the process
    // without running exit handlers.
    _exit(3);
  }
  // Every other answer breaks, including the 4 that stands for a dialog that did not start.
  DebugBreak();
}

[[noreturn]] void StopWithReport(const char* aReport) {
  // The report goes in as an argument, so percent signs inside it are not read as format
  // directives.
  CrashWithReason(HLV_CrashPrintf("%s", aReport));
}

}  // namespace

namespace detail {
// The assertion count and the process label are left alone.
void ResetDebugDecisions() {
  sAssertBehavior = AssertBehavior::Uninitialized;
  sDialogMode = DialogMode::Undecided;
}
}  // namespace detail

// Searches for an exact match: -5950 gives BQ_ERROR_FILE_NOT_FOUND. Any unlisted number, 0
// included, gives BQ_ERROR_FAILURE, so the result never means success.
bqresult ResultFromPortableRuntimeErrorCode(int32_t aError) {
  static const struct {
    int32_t mError;
    bqresult mResult;
  } kMap[] = {
      {-6000, BQ_ERROR_OUT_OF_MEMORY},      {-5998, BQ_BASE_STREAM_WOULD_BLOCK},
      {-5966, BQ_ERROR_FILE_ACCESS_DENIED}, {-5958, BQ_ERROR_FILE_IS_LOCKED},
      {-5957, BQ_ERROR_FILE_TOO_BIG},       {-5956, BQ_ERROR_FILE_NO_DEVICE_SPACE},
      {-5953, BQ_ERROR_FILE_IS_DIRECTORY},  {-5952, BQ_ERROR_FILE_UNRESOLVABLE_SYMLINK},
      {-5951, BQ_ERROR_FILE_NAME_TOO_LONG}, {-5950, BQ_ERROR_FILE_NOT_FOUND},
      {-5949, BQ_ERROR_FILE_NOT_DIRECTORY}, {-5948, BQ_ERROR_FILE_READ_ONLY},
      {-5947, BQ_ERROR_FILE_DIR_NOT_EMPTY}, {-5943, BQ_ERROR_FILE_ALREADY_EXISTS},
  };
  for (const auto& entry : kMap) {
    if (entry.mError == aError) {
      return entry.mResult;
    }
  }
  return BQ_ERROR_FAILURE;
}

bqresult ResultFromPortableRuntimeError() {
  return ResultFromPortableRuntimeErrorCode(GetDiagnosticsRuntime().lastRuntimeError());
}

}  // namespace halvane

using namespace halvane;

void BQ_DebugBreak(uint32_t aSeverity, const char* aStr, const char* aExpr, const char* aFile,
                   int32_t aLine) {
  // Done first, so the labels, the marker and the switches below all see one of the four known
  // severities.
  if (aSeverity > BQ_DEBUG_ABORT) {
    aSeverity = BQ_DEBUG_WARNING;
  }
  aFile = ShortenSourcePath(aFile);

  ReportBuffer message;
  message.Append("%s: ", ReportLabel(aSeverity));
  if (aStr) {
    message.Append("%s: ", aStr);
  }
  if (aExpr) {
    message.Append("'%s', ", aExpr);
  }
  // Left out only when both are missing; a file without a line prints 0.
  if (aFile || aLine != -1) {
    message.Append("file %s:%d", aFile ? aFile : "<unknown>", aLine != -1 ? aLine : 0);
  }

  const DiagnosticsRuntime& runtime = GetDiagnosticsRuntime();
  // Wraps the message in a process and thread prefix, such as "[Tab 42, Main Thread] ..." for
  // label "Tab" and process 42. The prefix shares the 763 characters, so a long message loses its
  // tail here.
  ReportBuffer report;
  report.Append("[");
  if (sProcessLabel) {
    report.Append("%s ", sProcessLabel);
  }
  unsigned long pid = runtime.processId();
  if (runtime.isMainThread()) {
    report.Append("%lu, %s] %s", pid, "Main Thread", message.get());
  } else {
    const void* thread = runtime.currentThread();
    const char* name = runtime.threadName(thread);
    if (name) {
      report.Append("%lu, %s] %s", pid, name, message.get());
    } else {
      report.Append("%lu, Unnamed thread %p] %s", pid, thread, message.get());
    }
  }

  const DiagnosticsProfilerHooks& profiler = GetDiagnosticsProfilerHooks();
  // Comes before the ignore test below, so a warning silenced on standard error still reaches the
  // profiler.
  if (profiler.wantsMarkers()) {
    DebugBreakMarkerData data;
    data.mSeverity = MarkerLabel(aSeverity);
    data.mMessage = aStr;
    data.mExpression = aExpr;
    // The first non-empty one of text and expression, or null when neither has content.
    data.mName = aStr && *aStr ? aStr : (aExpr && *aExpr ? aExpr : nullptr);
    data.mFile = aFile;
    data.mLine = aLine == -1 ? 0 : aLine;
    profiler.addDebugBreakMarker(data);
  }

  if (aSeverity == BQ_DEBUG_WARNING && runtime.getEnv("HLV_IGNORE_WARNINGS")) {
    return;
  }

  fprintf(stderr, "%s\n", report.get());
  // Flushed before acting, because the process may stop or break next.
  fflush(stderr);

  switch (aSeverity) {
    case BQ_DEBUG_WARNING:
      return;
    case BQ_DEBUG_BREAK:
      DebugBreakOrDialog(report.get());
      return;
    case BQ_DEBUG_ABORT: {
      // Only the parent process adds crash notes, and they carry the message without the process
      // and thread prefix.
      if (runtime.isParentProcess()) {
        ReportBuffer note;
        note.Append("kelcom_runtime_abort(%s)", message.get());
        const DiagnosticsCrashReporterHooks& crashReporter = GetDiagnosticsCrashReporterHooks();
        crashReporter.appendNotes(note.get());
        crashReporter.recordAbortMessage(note.get());
      }
      // Does not return, so this case needs no break.
      StopWithReport(report.get());
    }
    default:
      break;
  }

  // Only assertions get this far. Counting before the action includes those that go on to stop the
  // process.
  sAssertCount.fetch_add(1, std::memory_order_relaxed);
  switch (GetAssertBehavior()) {
    case AssertBehavior::Warn:
      return;
    case AssertBehavior::Stack:
      HlvWalkTheStack(stderr);
      return;
    case AssertBehavior::Abort:
      StopWithReport(report.get());
    case AssertBehavior::StackAndAbort:
      HlvWalkTheStack(stderr);
      StopWithReport(report.get());
    // GetAssertBehavior does not return Uninitialized; it is listed to cover the whole enum.
    // Suspend acts just like Trap.
    case AssertBehavior::Uninitialized:
    case AssertBehavior::Suspend:
    case AssertBehavior::Trap:
      DebugBreakOrDialog(report.get());
      return;
  }
}

bqDebugService* bqDebugService::GetSingleton() {
  // The language makes this initialization run once even when threads race, and nothing deletes
  // the object, which is why AddRef and Release can return constants.
  static bqDebugService* sService = new bqDebugService();
  return sService;
}

void bqDebugService::SetProcessLabel(const char* aLabel) { sProcessLabel = aLabel; }
const char* bqDebugService::GetProcessLabel() { return sProcessLabel; }

bqresult bqDebugService::QueryInterface(const bqIID& aIID, void** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  // Both interfaces share one pointer. No AddRef is needed, since the service is not reference
  // counted.
  if (aIID == BQ_GET_IID(bqIDebug2) || aIID == BQ_GET_IID(bqISupports)) {
    *aResult = static_cast<bqIDebug2*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

// Reports false unconditionally.
bqresult bqDebugService::GetIsDebugBuild(bool* aResult) {
  *aResult = false;
  return BQ_OK;
}

bqresult bqDebugService::GetAssertionCount(int32_t* aResult) {
  *aResult = sAssertCount.load(std::memory_order_relaxed);
  return BQ_OK;
}

bqresult bqDebugService::GetIsDebuggerAttached(bool* aResult) {
  *aResult = IsDebuggerPresent() != 0;
  return BQ_OK;
}

// Returns only if the decided assertion behaviour lets the process go on.
bqresult bqDebugService::Assertion(const char* aStr, const char* aExpr, const char* aFile,
                                   int32_t aLine) {
  BQ_DebugBreak(BQ_DEBUG_ASSERTION, aStr, aExpr, aFile, aLine);
  return BQ_OK;
}

bqresult bqDebugService::Warning(const char* aStr, const char* aFile, int32_t aLine) {
  BQ_DebugBreak(BQ_DEBUG_WARNING, aStr, nullptr, aFile, aLine);
  return BQ_OK;
}

bqresult bqDebugService::Break(const char* aFile, int32_t aLine) {
  BQ_DebugBreak(BQ_DEBUG_BREAK, nullptr, nullptr, aFile, aLine);
  return BQ_OK;
}

// The return only satisfies the signature, as an abort report does not come back.
bqresult bqDebugService::Abort(const char* aFile, int32_t aLine) {
  BQ_DebugBreak(BQ_DEBUG_ABORT, nullptr, nullptr, aFile, aLine);
  return BQ_OK;
}

bqresult bqDebugService::PanicInCompanion(const char* aMessage) {
  GetDiagnosticsCompanionHooks().panic(aMessage);
  // Keeps the method from returning should the panic hook come back.
  HLV_CRASH("companion panic returned");
}

// The hook's outcome is not examined, so the caller gets BQ_OK regardless.
bqresult bqDebugService::LogInCompanion(const char* aTarget, const char* aMessage) {
  GetDiagnosticsCompanionHooks().log(aTarget, aMessage);
  return BQ_OK;
}

// No real allocation failed, so the largest possible size is passed as the request.
bqresult bqDebugService::CrashWithOOM() { AbortOnOutOfMemory(SIZE_MAX); }
