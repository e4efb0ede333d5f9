// WaitForInputIdle: a process is ready for input once its main thread has waited on its message
// queue; the queue leaves a mark file for other processes to see.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/win/core/HostSettings.h"
#include "platform/win/core/LastError.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/kernel32_sync.h"
#include "platform/win/posix/ProcShared.h"
#include "platform/win/user32.h"

using namespace winpal;

namespace {

std::string MarkDirectory() {
  return GetTempRoot() + "/winpal-inputidle-" + std::to_string(geteuid());
}

// The process's start time in clock ticks (field 22 of /proc/<pid>/stat), so that a mark left by
// an earlier process with the same pid is never taken for this one's; 0 when unreadable.
unsigned long long StartTimeOf(pid_t aPid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", int(aPid));
  FILE* file = fopen(path, "re");
  if (!file) return 0;
  char buffer[1024];
  size_t length = fread(buffer, 1, sizeof(buffer) - 1, file);
  fclose(file);
  buffer[length] = 0;
  // The command name in parentheses may hold spaces; the fields after it are counted from its end.
  const char* cursor = strrchr(buffer, ')');
  if (!cursor) return 0;
  int field = 2;
  while (*cursor && field < 22) {
    if (*cursor == ' ') ++field;
    ++cursor;
  }
  return field == 22 ? strtoull(cursor, nullptr, 10) : 0;
}

std::string MarkPath(pid_t aPid, unsigned long long aStart) {
  return MarkDirectory() + "/" + std::to_string(aPid) + "-" + std::to_string(aStart);
}

std::atomic<bool> sMarked{false};

}  // namespace

namespace winpal::proc {

void NoteWaitingForInput() {
  if (sMarked.load(std::memory_order_acquire) || gettid() != getpid()) return;
  if (sMarked.exchange(true)) return;
  const std::string directory = MarkDirectory();
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return;
  const unsigned long long start = StartTimeOf(getpid());
  if (!start) return;
  int fd = open(MarkPath(getpid(), start).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

}  // namespace winpal::proc

extern "C" {

DWORD WaitForInputIdle(HANDLE aProcess, DWORD) {
  const DWORD pid = GetProcessId(aProcess);
  if (!pid) return WAIT_FAILED;  // ERROR_INVALID_HANDLE is set
  if (WaitForSingleObject(aProcess, 0) == WAIT_OBJECT_0) return 0;
  const unsigned long long start = StartTimeOf(pid_t(pid));
  if (start && access(MarkPath(pid_t(pid), start).c_str(), F_OK) == 0) return 0;
  SetThreadLastError(ERROR_NOT_GUI_PROCESS);
  return WAIT_FAILED;
}

}  // extern "C"
