// SetLastError/GetLastError, CloseHandle and DuplicateHandle over the core's handle table.
#include "platform/win/core/Handles.h"
#include "platform/win/core/LastError.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/ntdll.h"
#include "platform/win/posix/PipesInternal.h"
#include "platform/win/posix/ProcShared.h"

using namespace winpal;

namespace {

// Only this process can be named as source or target: its pseudo-handle, or a handle to it.
bool IsCurrentProcess(HANDLE aProcess) { return winpal::proc::IsCurrentProcess(aProcess); }

}  // namespace

extern "C" {

void SetLastError(DWORD dwErrCode) { SetThreadLastError(dwErrCode); }

DWORD GetLastError() { return GetThreadLastError(); }

BOOL CloseHandle(HANDLE hObject) {
  if (IsPseudoHandle(hObject)) return TRUE;
  return CloseHandleEntry(hObject) ? TRUE : FALSE;
}

BOOL GetHandleInformation(HANDLE hObject, LPDWORD lpdwFlags) {
  if (IsPseudoHandle(hObject) || !LookupHandle(hObject)) {
    SetThreadLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  uint32_t flags = 0;
  if (!GetHandleFlags(hObject, &flags)) return FALSE;
  if (lpdwFlags) *lpdwFlags = flags;
  return TRUE;
}

BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle,
                     DWORD dwOptions) {
  (void)bInheritHandle;
  winpal::detail::SetLastNtStatus(0);
  if (!IsCurrentProcess(hSourceProcessHandle) || !IsCurrentProcess(hTargetProcessHandle)) {
    // Naming a process that has ended leaves the status Windows reports for it.
    for (HANDLE process : {hSourceProcessHandle, hTargetProcessHandle}) {
      HandleObjectRef object = LookupHandle(process);
      DWORD code = 0;
      if (object && object->Kind() == HandleKind::kProcess && GetExitCodeProcess(process, &code) &&
          code != STILL_ACTIVE) {
        winpal::detail::SetLastNtStatus(STATUS_PROCESS_IS_TERMINATING);
      }
    }
    SetThreadLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  HANDLE duplicate = nullptr;
  if (IsPseudoHandle(hSourceHandle)) {
    // Duplicating a pseudo-handle gives a real handle to the process or thread it stands for.
    HandleObjectRef object = LookupHandle(hSourceHandle);
    if (!object) {
      SetThreadLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    duplicate = InsertHandle(std::move(object));
  } else if (!(dwOptions & DUPLICATE_SAME_ACCESS) && dwDesiredAccess != 0 &&
             !(dwDesiredAccess & (FILE_MAP_WRITE | GENERIC_WRITE)) &&
             winpal::IsMappingHandle(hSourceHandle)) {
    // Freezing: a read-only duplicate of a section.
    duplicate = winpal::DuplicateMappingReadOnly(hSourceHandle);
  } else {
    duplicate = DuplicateHandleEntry(hSourceHandle);
  }
  if (!duplicate) return FALSE;
  if (dwOptions & DUPLICATE_CLOSE_SOURCE) CloseHandle(hSourceHandle);
  if (lpTargetHandle) {
    *lpTargetHandle = duplicate;
  } else {
    CloseHandleEntry(duplicate);
  }
  return TRUE;
}

}  // extern "C"
