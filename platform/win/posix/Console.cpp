// Consoles: every process is attached to its parent's terminal already.
#include <errno.h>
#include <signal.h>
#include <sys/types.h>

#include "platform/win/kernel32_console.h"
#include "platform/win/posix/ProcShared.h"

using namespace winpal::proc;

extern "C" {

BOOL AttachConsole(DWORD aProcessId) {
  if (aProcessId != ATTACH_PARENT_PROCESS && kill(static_cast<pid_t>(aProcessId), 0) != 0 &&
      errno == ESRCH) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  SetError(ERROR_ACCESS_DENIED);
  return FALSE;
}

BOOL AllocConsole() {
  SetError(ERROR_ACCESS_DENIED);
  return FALSE;
}

}  // extern "C"
