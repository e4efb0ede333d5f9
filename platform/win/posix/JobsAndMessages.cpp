// Jobs (simulated only), the tick counter and the system message texts.
#include <string.h>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/core/LastError.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32_process.h"

using namespace winpal;

namespace {

// Implements a few kernel32 calls: job queries, the tick count, startup information and system
// message texts. No real job object stands behind the job calls; both ask SimulatedJob whether to
// act as if there were one, and neither recognises a specific job handle. FormatMessageW looks the
// code up in a fixed English table and returns the text as UTF-16. Calls that can fail return
// zero, and the checks made here set the thread's last error first.
HANDLE const kCurrentProcessPseudo = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// The pseudo-handle is a constant and is compared directly; a real handle to this process is
// recognised by its process id.
bool IsCurrentProcessHandle(HANDLE aProcess) {
  return aProcess == kCurrentProcessPseudo || GetProcessId(aProcess) == GetCurrentProcessId();
}

struct SystemMessage {
  DWORD mCode;
  const char* mText;
};

// The errors this layer sets, in the words a Windows user would see for them.
constexpr SystemMessage kSystemMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of the "
     "file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_NOT_LOCKED, "The segment is already unlocked."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_BAD_EXE_FORMAT, "The program is not a valid application."},
    {ERROR_ENVVAR_NOT_FOUND, "The system could not find the environment option that was entered."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {1471, "The operation cannot be performed on a process that is not a graphical application."},
};

// Returns null for a code outside the table. The text is static, so it must not be freed.
const char* MessageFor(DWORD aCode) {
  for (const SystemMessage& message : kSystemMessages) {
    if (message.mCode == aCode) return message.mText;
  }
  return nullptr;
}

}  // namespace

extern "C" {

// A null aJob asks about any job at all. A specific job or another process gives FALSE in aResult
// while the call itself still succeeds, so callers must look at both values.
BOOL IsProcessInJob(HANDLE aProcess, HANDLE aJob, PBOOL aResult) {
  if (FailIfInjected("IsProcessInJob")) return FALSE;
  if (!aResult) {
    SetThreadLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only the yes or no of SimulatedJob matters here; the flags are dropped.
  DWORD flags;
  *aResult = !aJob && IsCurrentProcessHandle(aProcess) && SimulatedJob(&flags);
  return TRUE;
}

BOOL QueryInformationJobObject(HANDLE aJob, JOBOBJECTINFOCLASS aClass, LPVOID aInformation,
                               DWORD aLength, LPDWORD aReturnLength) {
  if (FailIfInjected("QueryInformationJobObject")) return FALSE;
  DWORD flags;
  // SimulatedJob comes last in this test, so flags is used only after it has returned true.
  if (aJob || aClass != JobObjectExtendedLimitInformation || !SimulatedJob(&flags)) {
    SetThreadLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!aInformation || aLength < sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) {
    SetThreadLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  // Apart from the flags, the limits are reported as zero. A larger buffer than needed is
  // accepted, and only this structure's size is written.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info = {};
  info.BasicLimitInformation.LimitFlags = flags;
  memcpy(aInformation, &info, sizeof(info));
  if (aReturnLength) *aReturnLength = sizeof(info);
  return TRUE;
}

// Whole milliseconds, rounded down: 1,999,999 ns gives 1.
ULONGLONG GetTickCount64() { return ULONGLONG(MonotonicNanoseconds() / 1000000); }

// Everything but the size is zero, so no flag marks an optional field as valid.
void GetStartupInfoW(LPSTARTUPINFOW aStartupInfo) {
  *aStartupInfo = STARTUPINFOW{};
  aStartupInfo->cb = sizeof(STARTUPINFOW);
}

// Serves system messages only; the source and the insert arguments are ignored. Returns the length
// in UTF-16 units without the terminator, or 0 on failure.
DWORD FormatMessageW(DWORD aFlags, LPCVOID, DWORD aMessageId, DWORD aLanguageId, LPWSTR aBuffer,
                     DWORD aSize, va_list*) {
  if (!(aFlags & FORMAT_MESSAGE_FROM_SYSTEM) || !aBuffer) {
    SetThreadLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (aLanguageId != 0 && aLanguageId != 0x400) {
    SetThreadLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
    return 0;
  }
  const char* text = MessageFor(aMessageId);
  if (!text) {
    SetThreadLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  std::u16string wide = HostToUtf16(text);
  // Windows ends its system messages with a line break, so callers that trim one find it here too.
  wide += u"\r\n";
  const DWORD units = DWORD(wide.size());
  WCHAR* target;
  // In this mode aBuffer is really the address of a pointer and aSize is not consulted. The caller
  // owns the block and releases it with LocalFree.
  if (aFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    target = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, (units + 1) * sizeof(WCHAR)));
    if (!target) {
      SetThreadLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    *reinterpret_cast<WCHAR**>(aBuffer) = target;
  } else {
    // The terminator needs room too: "Access is denied." has 17 units, 19 with the line break, so
    // aSize must be at least 20. A smaller buffer is left untouched instead of receiving a cut
    // text.
    if (aSize < units + 1) {
      SetThreadLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    target = aBuffer;
  }
  memcpy(target, wide.data(), units * sizeof(WCHAR));
  target[units] = 0;
  return units;
}

}  // extern "C"
