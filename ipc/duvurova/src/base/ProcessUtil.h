// Starting unsandboxed child processes and operating on process handles. LaunchProcess creates a
// child that inherits exactly the handles it is given (plus standard output and error), with the
// environment changed by a map; a successful launch is written to the process log named by
// "HLV_PROCESS_LOG" ("-" for standard output). Runs on the launching thread ("IPC Launch").
//
//   base::LaunchOptions options;
//   options.mHandlesToInherit.push_back(clientEnd);
//   base::LaunchError error;
//   HANDLE child = nullptr;
//   if (!base::LaunchProcess(u"child.exe -ipcHandle 260", options, &child, &error)) { ... }
#ifndef IPC_DUVUROVA_SRC_BASE_PROCESSUTIL_H_
#define IPC_DUVUROVA_SRC_BASE_PROCESSUTIL_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "platform/win/kernel32.h"

namespace base {

constexpr int32_t kInvalidProcessId = -1;

// Ordered by plain UTF-16 code units; an empty value removes the variable.
using EnvironmentMap = std::map<std::u16string, std::u16string>;

struct LaunchOptions {
  bool mWait = false;
  bool mStartHidden = false;
  bool mStartIndependent = false;
  EnvironmentMap mEnvironment;
  std::vector<HANDLE> mHandlesToInherit;
};

// The failing step ("SetHandleInformation" or "CreateProcess") and its error as a result code.
struct LaunchError {
  const char* mFunction = nullptr;
  uint32_t mErrorCode = 0;
};

// A Windows error as a result code: 0 stays, others keep their low 16 bits under 0x80070000.
uint32_t ResultFromWindowsError(DWORD aError);

// False with *aError set on failure. With aProcess the caller owns the child's handle, else it
// is closed.
[[nodiscard]] bool LaunchProcess(const std::u16string& aCommandLine, const LaunchOptions& aOptions,
                                 HANDLE* aProcess, LaunchError* aError);

// An attribute list whose handle list points into aHandles (which must outlive it); null when it
// cannot be built. Free it with DeleteProcThreadAttributeList and free().
LPPROC_THREAD_ATTRIBUTE_LIST CreateHandleListAttribute(HANDLE* aHandles, size_t aCount);

// The inherited lines of aBlock (a "NAME=value\0...\0" block) without those the map names, then
// the map's non-empty entries in order; never shorter than two nulls.
std::u16string BuildEnvironmentBlock(const char16_t* aBlock, const EnvironmentMap& aMap);

// Appends one line to the process log; "%S" takes a UTF-16 string.
void ProcessLogPrint(const char* aFormat, ...);
// Reads "HLV_PROCESS_LOG" again (the process reads it once at start).
void ReloadProcessLogNameForTesting();

// The variable's value (the name widened byte by byte); empty when unset or empty.
std::u16string GetEnvironmentVariableWide(const char* aName, size_t aLength);

int32_t GetCurrentProcessIdOf();
// Synchronize, query, duplicate and terminate access, not inheritable.
bool OpenProcessHandle(int32_t aPid, HANDLE* aHandle);
// The same with virtual-memory read access.
bool OpenPrivilegedProcessHandle(int32_t aPid, HANDLE* aHandle);
void CloseProcessHandle(HANDLE aHandle);
// 0 for a null or invalid handle.
int32_t GetProcessIdOf(HANDLE aHandle);
// Refuses (with a warning) a null or invalid handle.
bool KillProcess(HANDLE aHandle, uint32_t aExitCode);

}  // namespace base

#endif  // IPC_DUVUROVA_SRC_BASE_PROCESSUTIL_H_
