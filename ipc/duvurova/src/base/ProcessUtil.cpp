/*
 * Builds and starts child processes, and wraps the handle operations needed afterwards. A launch
 * collects the handles to pass on, packs them into an attribute list, merges the environment and
 * creates the process; then it logs, waits or hands over the handle as asked. A failing step's
 * Windows error is turned into a result code for the caller. The log name and a table of looked-up
 * functions outlive a call, and each has its own lock.
 */
#include "ipc/duvurova/src/base/ProcessUtil.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "ipc/duvurova/src/base/BaseLogMessage.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32.h"

namespace base {

namespace {

constexpr DWORD kProcessAccess = 0x100441;            // synchronize, query, dup, terminate
constexpr DWORD kPrivilegedProcessAccess = 0x100451;  // the same and virtual-memory read
// The cb field tells CreateProcess which structure it gets: 104 bytes is the plain one on 64-bit,
// and 112 adds the 8-byte lpAttributeList pointer behind it.
constexpr DWORD kStartupInfoSize = 104;
constexpr DWORD kStartupInfoExSize = 112;
constexpr WORD kShowHidden = 0;
constexpr WORD kShowNormal = 5;

std::mutex sProcessLogLock;
std::u16string& ProcessLogName() {
  // Created on first use and never deleted, so it exists both for the load-time initializer below
  // and for logging during process exit.
  static auto* sName = new std::u16string();
  return *sName;
}

// Read once when the library is loaded.
[[maybe_unused]] const bool sProcessLogRead = [] {
  ReloadProcessLogNameForTesting();
  return true;
}();

using InitializeFn = BOOL (*)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD, PSIZE_T);
using DeleteFn = void (*)(LPPROC_THREAD_ATTRIBUTE_LIST);
using UpdateFn = BOOL (*)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD_PTR, PVOID, SIZE_T, PVOID,
                          PSIZE_T);

struct AttributeFunctions {
  InitializeFn mInitialize = nullptr;
  DeleteFn mDelete = nullptr;
  UpdateFn mUpdate = nullptr;
};

// Looked up once, and again while any is missing.
AttributeFunctions LookUpAttributeFunctions() {
  static std::mutex sLock;
  static AttributeFunctions sFunctions;
  // The lock covers the check and the fill; the table is returned by copy, so callers use it
  // without the lock.
  std::lock_guard<std::mutex> lock(sLock);
  if (!sFunctions.mInitialize || !sFunctions.mDelete || !sFunctions.mUpdate) {
    HMODULE kernel32 = GetModuleHandleW(u"kernel32.dll");
    if (kernel32) {
      auto look = [&](const char* aName) {
        return reinterpret_cast<void*>(GetProcAddress(kernel32, aName));
      };
      sFunctions.mInitialize = reinterpret_cast<InitializeFn>(look("InitializeProcThreadAttributeList"));
      sFunctions.mDelete = reinterpret_cast<DeleteFn>(look("DeleteProcThreadAttributeList"));
      sFunctions.mUpdate = reinterpret_cast<UpdateFn>(look("UpdateProcThreadAttribute"));
    }
  }
  return sFunctions;
}

// Accepts only files and pipes; a console handle has the character type and is not passed on.
bool IsUsableStdHandle(HANDLE aHandle) {
  if (!aHandle || aHandle == INVALID_HANDLE_VALUE) return false;
  DWORD type = GetFileType(aHandle);
  return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
}

}  // namespace

// A value that is zero or negative as a signed number passes through, so a code with the top bit
// already set is not wrapped twice: 5 becomes 0x80070005, and 0x80070005 stays.
uint32_t ResultFromWindowsError(DWORD aError) {
  if (static_cast<int32_t>(aError) <= 0) return aError;
  return (aError & 0xFFFF) | 0x80070000u;
}

void ReloadProcessLogNameForTesting() {
  std::lock_guard<std::mutex> lock(sProcessLogLock);
  const char* name = getenv("HLV_PROCESS_LOG");
  ProcessLogName() = name ? winpal::HostToUtf16(name) : std::u16string();
}

void ProcessLogPrint(const char* aFormat, ...) {
  std::u16string name;
  {
    // The name is copied so that formatting and file access happen outside the lock.
    std::lock_guard<std::mutex> lock(sProcessLogLock);
    name = ProcessLogName();
  }
  if (name.empty()) return;
  // The wide arguments are written as UTF-8: every "%S" becomes "%s" of a converted copy.
  va_list args;
  va_start(args, aFormat);
  std::string text;
  // Handles only %d, %S, %s and %%. Another character after the percent sign is dropped without
  // taking an argument, so a format must stay within these four, without flags or widths.
  for (const char* p = aFormat; *p; ++p) {
    if (*p != '%') {
      text += *p;
      continue;
    }
    char spec = *++p;
    if (spec == 'd') {
      text += std::to_string(va_arg(args, int));
    } else if (spec == 'S') {
      const char16_t* wide = va_arg(args, const char16_t*);
      text += wide ? winpal::Utf16ToHost(wide) : "(null)";
    } else if (spec == 's') {
      const char* narrow = va_arg(args, const char*);
      text += narrow ? narrow : "(null)";
    } else if (spec == '%') {
      text += '%';
    } else if (spec == '\0') {
      // After a lone percent sign at the end, p is on the terminator; the loop's own increment
      // would step past it.
      break;
    }
  }
  va_end(args);
  FILE* out = nullptr;
  if (name == u"-") {
    // A duplicate descriptor is opened so that the fclose below leaves standard output itself
    // open.
    int fd = dup(1);
    out = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (!out && fd >= 0) close(fd);
  } else {
    out = fopen(winpal::Utf16ToHost(name).c_str(), "a");
  }
  if (!out) return;  // a log that cannot be opened is skipped
  fputs(text.c_str(), out);
  fclose(out);
}

std::u16string GetEnvironmentVariableWide(const char* aName, size_t aLength) {
  std::u16string name;
  for (size_t i = 0; i < aLength; ++i) name.push_back(static_cast<unsigned char>(aName[i]));
  // This call returns the size with the terminating null: 0 for an unset variable, 1 for an empty
  // one, 4 for "abc".
  DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (size <= 1) return std::u16string();
  std::u16string value(size, u'\0');
  DWORD got = GetEnvironmentVariableW(name.c_str(), value.data(), size);
  // On success the length comes without the null, 3 for "abc". A result of size or more means the
  // variable grew in between, and the answer is then empty.
  value.resize(got < size ? got : 0);
  return value;
}

LPPROC_THREAD_ATTRIBUTE_LIST CreateHandleListAttribute(HANDLE* aHandles, size_t aCount) {
  AttributeFunctions functions = LookUpAttributeFunctions();
  if (!functions.mInitialize || !functions.mDelete || !functions.mUpdate) return nullptr;
  SIZE_T size = 0;
  // The sizing call is expected to fail with ERROR_INSUFFICIENT_BUFFER while it stores the needed
  // bytes in size.
  if (!functions.mInitialize(nullptr, 1, 0, &size) && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return nullptr;
  }
  auto* list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(malloc(size));
  if (!list) return nullptr;
  if (!functions.mInitialize(list, 1, 0, &size)) {
    free(list);
    return nullptr;
  }
  if (!functions.mUpdate(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, aHandles,
                         aCount * sizeof(HANDLE), nullptr, nullptr)) {
    // The list is initialized by now, so it must be deleted before its memory is freed.
    functions.mDelete(list);
    free(list);
    return nullptr;
  }
  return list;
}

std::u16string BuildEnvironmentBlock(const char16_t* aBlock, const EnvironmentMap& aMap) {
  std::u16string result;
  // Stops at the empty line that ends the block; a null block counts as empty. With lines "A=1"
  // and "B=2" and a map of B to "" and C to "3", the result is "A=1" and "C=3", each with its
  // null, and a final null.
  for (const char16_t* line = aBlock; line && *line;) {
    std::u16string_view entry(line);
    size_t equals = entry.find(u'=');
    // A line starting with "=" (a drive's current directory) has an empty name.
    std::u16string name(entry.substr(0, equals == 0 ? 0 : equals));
    if (!aMap.count(name)) {
      result.append(entry);
      result.push_back(u'\0');
    }
    line += entry.size() + 1;
  }
  for (const auto& [name, value] : aMap) {
    if (value.empty()) continue;
    result += name;
    result += u'=';
    result += value;
    result.push_back(u'\0');
  }
  if (result.empty()) result.push_back(u'\0');
  result.push_back(u'\0');
  return result;
}

bool LaunchProcess(const std::u16string& aCommandLine, const LaunchOptions& aOptions,
                   HANDLE* aProcess, LaunchError* aError) {
  STARTUPINFOEXW info;
  memset(&info, 0, sizeof(info));
  info.StartupInfo.cb = kStartupInfoSize;
  info.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_FORCEOFFFEEDBACK;
  info.StartupInfo.wShowWindow = aOptions.mStartHidden ? kShowHidden : kShowNormal;

  std::vector<HANDLE> inherit;
  for (HANDLE handle : aOptions.mHandlesToInherit) {
    if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      *aError = {"SetHandleInformation", ResultFromWindowsError(GetLastError())};
      return false;
    }
    inherit.push_back(handle);
  }
  HANDLE stdOut = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE stdErr = GetStdHandle(STD_ERROR_HANDLE);
  if (IsUsableStdHandle(stdOut)) inherit.push_back(stdOut);
  if (stdErr != stdOut && IsUsableStdHandle(stdErr)) inherit.push_back(stdErr);

  // The block built below is UTF-16; without this flag CreateProcess would read it as 8-bit text.
  DWORD creationFlags = CREATE_UNICODE_ENVIRONMENT;
  BOOL inheritHandles = FALSE;
  // The list points into the vector's storage, so inherit must not grow or go away until the list
  // has been deleted.
  LPPROC_THREAD_ATTRIBUTE_LIST list =
      inherit.empty() ? nullptr : CreateHandleListAttribute(inherit.data(), inherit.size());
  // Inheritance is switched on only together with a list, because TRUE alone would give the child
  // every inheritable handle of this process.
  if (list) {
    info.StartupInfo.cb = kStartupInfoExSize;
    info.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    info.StartupInfo.hStdOutput = stdOut;
    info.StartupInfo.hStdError = stdErr;
    info.StartupInfo.hStdInput = INVALID_HANDLE_VALUE;
    info.lpAttributeList = list;
    creationFlags |= EXTENDED_STARTUPINFO_PRESENT;
    inheritHandles = TRUE;
  }
  if (aOptions.mStartIndependent) creationFlags |= CREATE_BREAKAWAY_FROM_JOB;

  WCHAR* current = GetEnvironmentStringsW();
  std::u16string environment = BuildEnvironmentBlock(current, aOptions.mEnvironment);
  FreeEnvironmentStringsW(current);

  // CreateProcessW may write into the command-line buffer, so it gets a copy and aCommandLine
  // stays intact for the log.
  std::u16string commandLine = aCommandLine;
  PROCESS_INFORMATION process;
  memset(&process, 0, sizeof(process));
  BOOL created = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, inheritHandles,
                                creationFlags, environment.data(), nullptr, &info.StartupInfo,
                                &process);
  // Saved at once, because the cleanup calls below may change the last error.
  const DWORD error = GetLastError();
  if (list) {
    DeleteProcThreadAttributeList(list);
    free(list);
  }
  if (!created) {
    *aError = {"CreateProcess", ResultFromWindowsError(error)};
    return false;
  }
  ProcessLogPrint("==> process %d launched child process %d (%S)\n",
                  static_cast<int>(GetCurrentProcessId()), static_cast<int>(process.dwProcessId),
                  aCommandLine.c_str());
  CloseHandle(process.hThread);
  if (aOptions.mWait) (void)WaitForSingleObject(process.hProcess, INFINITE);  // ends with the child
  // After mWait this is the handle of a process that has ended, which still serves to read its
  // exit code.
  if (aProcess) {
    *aProcess = process.hProcess;
  } else {
    CloseHandle(process.hProcess);
  }
  return true;
}

int32_t GetCurrentProcessIdOf() { return static_cast<int32_t>(GetCurrentProcessId()); }

bool OpenProcessHandle(int32_t aPid, HANDLE* aHandle) {
  *aHandle = OpenProcess(kProcessAccess, FALSE, static_cast<DWORD>(aPid));
  return *aHandle != nullptr;
}

bool OpenPrivilegedProcessHandle(int32_t aPid, HANDLE* aHandle) {
  *aHandle = OpenProcess(kPrivilegedProcessAccess, FALSE, static_cast<DWORD>(aPid));
  return *aHandle != nullptr;
}

void CloseProcessHandle(HANDLE aHandle) { CloseHandle(aHandle); }

int32_t GetProcessIdOf(HANDLE aHandle) {
  // INVALID_HANDLE_VALUE equals the pseudo handle of the current process, so without this test the
  // caller would get this process's own id.
  if (!aHandle || aHandle == INVALID_HANDLE_VALUE) return 0;
  return static_cast<int32_t>(GetProcessId(aHandle));
}

bool KillProcess(HANDLE aHandle, uint32_t aExitCode) {
  // Passed on, that same value would make TerminateProcess end this very process.
  if (!aHandle || aHandle == INVALID_HANDLE_VALUE) {
    DUVUROVA_LOG(kWarning) << "base::KillProcess refusing to terminate process handle "
                           << static_cast<const void*>(aHandle);
    return false;
  }
  // Termination is only started here; a caller that needs the process gone must wait on the
  // handle.
  return TerminateProcess(aHandle, aExitCode) != FALSE;
}

}  // namespace base
