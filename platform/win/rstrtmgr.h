// The Restart Manager, the built-in pseudo-module "Rstrtmgr.dll": which processes of the current
// user hold a file open. Reached through GetProcAddress, as the system loads it on demand.
#ifndef PLATFORM_WIN_RSTRTMGR_H_
#define PLATFORM_WIN_RSTRTMGR_H_

#include "platform/win/wintypes.h"

#define CCH_RM_SESSION_KEY 32
#define CCH_RM_MAX_APP_NAME 255
#define CCH_RM_MAX_SVC_NAME 63

typedef struct _RM_UNIQUE_PROCESS {
  DWORD dwProcessId;
  FILETIME ProcessStartTime;
} RM_UNIQUE_PROCESS, *PRM_UNIQUE_PROCESS;

typedef enum _RM_APP_TYPE {
  RmUnknownApp = 0,
  RmMainWindow = 1,
  RmOtherWindow = 2,
  RmService = 3,
  RmExplorer = 4,
  RmConsole = 5,
  RmCritical = 1000
} RM_APP_TYPE;

typedef enum _RM_REBOOT_REASON { RmRebootReasonNone = 0 } RM_REBOOT_REASON;

typedef struct _RM_PROCESS_INFO {
  RM_UNIQUE_PROCESS Process;
  WCHAR strAppName[CCH_RM_MAX_APP_NAME + 1];
  WCHAR strServiceShortName[CCH_RM_MAX_SVC_NAME + 1];
  RM_APP_TYPE ApplicationType;
  ULONG AppStatus;
  DWORD TSSessionId;
  BOOL bRestartable;
} RM_PROCESS_INFO, *PRM_PROCESS_INFO;
static_assert(sizeof(RM_PROCESS_INFO) == 668, "RM_PROCESS_INFO has its Windows size");

extern "C" {

// Opens a session; the key is written as 32 hex digits. Only flags 0.
DWORD RmStartSession(DWORD* pSessionHandle, DWORD dwSessionFlags, WCHAR* strSessionKey);
// Adds files to a session's resources; processes and services are not supported here
// (ERROR_INVALID_PARAMETER when given).
DWORD RmRegisterResources(DWORD dwSessionHandle, UINT nFiles, LPCWSTR* rgsFileNames,
                          UINT nApplications, RM_UNIQUE_PROCESS* rgApplications, UINT nServices,
                          LPCWSTR* rgsServiceNames);
// The processes of the current user that hold a registered file open, found in /proc/<pid>/fd;
// ERROR_MORE_DATA with *pnProcInfoNeeded when the room is short. The application name is the
// image's leaf name; every process is an RmUnknownApp; no reboot is ever needed.
DWORD RmGetList(DWORD dwSessionHandle, UINT* pnProcInfoNeeded, UINT* pnProcInfo,
                RM_PROCESS_INFO* rgAffectedApps, DWORD* lpdwRebootReasons);
// Closes a session; ERROR_INVALID_HANDLE for one not open.
DWORD RmEndSession(DWORD dwSessionHandle);

}  // extern "C"

#endif  // PLATFORM_WIN_RSTRTMGR_H_
