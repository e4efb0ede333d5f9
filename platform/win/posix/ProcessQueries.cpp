// What a process handle tells about any process of the user: its times and its image, from /proc.
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/Handles.h"
#include "platform/win/core/LastError.h"
#include "platform/win/core/Paths.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/posix/ProcShared.h"

using namespace winpal;
using namespace winpal::proc;

namespace {

constexpr uint64_t kFiletimeUnixEpoch = 116444736000000000ull;

FILETIME Split(uint64_t aTicks) {
  FILETIME time;
  time.dwLowDateTime = DWORD(aTicks);
  time.dwHighDateTime = DWORD(aTicks >> 32);
  return time;
}

// The boot time in seconds since 1970 ("btime" of /proc/stat); 0 when unreadable.
uint64_t BootTime() {
  FILE* stat = fopen("/proc/stat", "re");
  if (!stat) return 0;
  char line[256];
  unsigned long long boot = 0;
  while (fgets(line, sizeof(line), stat)) {
    if (sscanf(line, "btime %llu", &boot) == 1) break;
  }
  fclose(stat);
  return boot;
}

// The pid of a process handle while its process runs: an ended one fails (its pid may already
// name another process) with ERROR_INVALID_PARAMETER.
bool LivePid(HANDLE aProcess, pid_t* aPid) {
  if (!PidOfProcessHandle(aProcess, aPid)) return false;
  if (aProcess == GetCurrentProcess()) return true;
  auto process = LookupHandleOf<ProcessObject>(aProcess, HandleKind::kProcess);
  if (!process || process->IsCurrent()) return bool(process);
  if (process->ExitCode() != STILL_ACTIVE) {
    SetError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

}  // namespace

namespace winpal::proc {

bool ProcessTimesOf(pid_t aPid, FILETIME* aStart, FILETIME* aUser, FILETIME* aKernel) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", int(aPid));
  FILE* file = fopen(path, "re");
  if (!file) return false;
  char text[1024];
  size_t got = fread(text, 1, sizeof(text) - 1, file);
  fclose(file);
  text[got] = '\0';
  // The command name in parentheses may hold anything; the fields follow its last ')'.
  const char* fields = strrchr(text, ')');
  if (!fields) return false;
  unsigned long long user = 0, kernel = 0, start = 0;
  // Fields 3 to 22: state ... utime (14) stime (15) ... starttime (22).
  if (sscanf(fields + 1,
             " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d %*d %*d %llu",
             &user, &kernel, &start) != 3) {
    return false;
  }
  const uint64_t tick = 10000000ull / uint64_t(sysconf(_SC_CLK_TCK));  // 100 ns units per tick
  if (aStart) *aStart = Split(kFiletimeUnixEpoch + BootTime() * 10000000ull + start * tick);
  if (aUser) *aUser = Split(user * tick);
  if (aKernel) *aKernel = Split(kernel * tick);
  return true;
}

}  // namespace winpal::proc

extern "C" {

BOOL GetProcessTimes(HANDLE aProcess, LPFILETIME aCreationTime, LPFILETIME aExitTime,
                     LPFILETIME aKernelTime, LPFILETIME aUserTime) {
  if (FailIfInjected("GetProcessTimes")) return FALSE;
  pid_t pid;
  if (!LivePid(aProcess, &pid)) return FALSE;
  FILETIME start, user, kernel;
  if (!ProcessTimesOf(pid, &start, &user, &kernel)) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (aCreationTime) *aCreationTime = start;
  if (aExitTime) *aExitTime = Split(0);
  if (aKernelTime) *aKernelTime = kernel;
  if (aUserTime) *aUserTime = user;
  return TRUE;
}

BOOL QueryFullProcessImageNameW(HANDLE aProcess, DWORD aFlags, LPWSTR aExeName, LPDWORD aSize) {
  (void)aFlags;
  if (FailIfInjected("QueryFullProcessImageNameW")) return FALSE;
  pid_t pid;
  if (!LivePid(aProcess, &pid)) return FALSE;
  char link[64];
  snprintf(link, sizeof(link), "/proc/%d/exe", int(pid));
  char target[PATH_MAX];
  ssize_t length = readlink(link, target, sizeof(target) - 1);
  if (length <= 0) {
    SetError(ERROR_INVALID_PARAMETER);  // an ended process has no image any more
    return FALSE;
  }
  std::u16string path = HostPathToWindows(std::string_view(target, size_t(length)));
  if (!aSize || path.size() + 1 > *aSize) {
    SetError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(aExeName, path.data(), path.size() * sizeof(char16_t));
  aExeName[path.size()] = u'\0';
  *aSize = DWORD(path.size());
  SetError(0);
  return TRUE;
}

}  // extern "C"
