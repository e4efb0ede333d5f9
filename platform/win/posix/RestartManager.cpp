// The Restart Manager of the "Rstrtmgr.dll" pseudo-module: sessions of registered files, and the
// current user's processes holding them, found by scanning /proc/<pid>/fd.
#include <ctype.h>
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/Paths.h"
#include "platform/win/posix/ProcShared.h"
#include "platform/win/rstrtmgr.h"

using namespace winpal;

namespace {

constexpr ULONG kStatusRunning = 1;

struct Sessions {
  std::mutex mMutex;
  DWORD mNext = 1;                                   // guarded by mMutex
  std::map<DWORD, std::vector<std::string>> mFiles;  // host paths by session, guarded by mMutex
};
Sessions& AllSessions() {
  static Sessions* sSessions = new Sessions();
  return *sSessions;
}

using FileId = std::pair<dev_t, ino_t>;

// Whether one of the process's descriptors is one of aFiles.
bool HoldsAny(const char* aPid, const std::set<FileId>& aFiles) {
  std::string dir = std::string("/proc/") + aPid + "/fd";
  DIR* fds = opendir(dir.c_str());
  if (!fds) return false;  // gone, or not ours to look into
  bool holds = false;
  while (struct dirent* entry = readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    struct stat st;
    if (stat((dir + "/" + entry->d_name).c_str(), &st) == 0 &&
        aFiles.count({st.st_dev, st.st_ino})) {
      holds = true;
      break;
    }
  }
  closedir(fds);
  return holds;
}

// The process's entry; false when it went meanwhile.
bool DescribeProcess(pid_t aPid, RM_PROCESS_INFO* aInfo) {
  memset(aInfo, 0, sizeof(*aInfo));
  aInfo->Process.dwProcessId = DWORD(aPid);
  if (!proc::ProcessTimesOf(aPid, &aInfo->Process.ProcessStartTime, nullptr, nullptr)) {
    return false;
  }
  char link[64];
  snprintf(link, sizeof(link), "/proc/%d/exe", int(aPid));
  char target[4096];
  ssize_t length = readlink(link, target, sizeof(target) - 1);
  if (length > 0) {
    std::u16string leaf = HostPathToWindows(std::string_view(target, size_t(length)));
    leaf.erase(0, leaf.rfind(u'\\') + 1);
    leaf.resize(std::min<size_t>(leaf.size(), CCH_RM_MAX_APP_NAME));
    memcpy(aInfo->strAppName, leaf.data(), leaf.size() * sizeof(char16_t));
  }
  aInfo->ApplicationType = RmUnknownApp;
  aInfo->AppStatus = kStatusRunning;
  aInfo->bRestartable = FALSE;
  return true;
}

}  // namespace

extern "C" {

DWORD RmStartSession(DWORD* pSessionHandle, DWORD dwSessionFlags, WCHAR* strSessionKey) {
  if (FailIfInjected("RmStartSession")) return ERROR_OUTOFMEMORY;
  if (!pSessionHandle || !strSessionKey || dwSessionFlags != 0) return ERROR_INVALID_PARAMETER;
  Sessions& sessions = AllSessions();
  std::lock_guard<std::mutex> lock(sessions.mMutex);
  const DWORD handle = sessions.mNext++;
  sessions.mFiles[handle];
  char key[CCH_RM_SESSION_KEY + 1];
  snprintf(key, sizeof(key), "%08x%08x%016x", unsigned(getpid()), unsigned(handle), 0u);
  for (int i = 0; i <= CCH_RM_SESSION_KEY; ++i) strSessionKey[i] = char16_t(key[i]);
  *pSessionHandle = handle;
  return ERROR_SUCCESS;
}

DWORD RmRegisterResources(DWORD dwSessionHandle, UINT nFiles, LPCWSTR* rgsFileNames,
                          UINT nApplications, RM_UNIQUE_PROCESS* rgApplications, UINT nServices,
                          LPCWSTR* rgsServiceNames) {
  (void)rgApplications;
  (void)rgsServiceNames;
  if (FailIfInjected("RmRegisterResources")) return ERROR_OUTOFMEMORY;
  if (nApplications != 0 || nServices != 0 || (nFiles && !rgsFileNames)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::vector<std::string> paths;
  for (UINT i = 0; i < nFiles; ++i) {
    ResolvedPath resolved;
    if (!rgsFileNames[i] || !WindowsPathToHost(rgsFileNames[i], resolved)) {
      return ERROR_INVALID_PARAMETER;
    }
    paths.push_back(resolved.mHostPath);
  }
  Sessions& sessions = AllSessions();
  std::lock_guard<std::mutex> lock(sessions.mMutex);
  auto session = sessions.mFiles.find(dwSessionHandle);
  if (session == sessions.mFiles.end()) return ERROR_INVALID_HANDLE;
  session->second.insert(session->second.end(), paths.begin(), paths.end());
  return ERROR_SUCCESS;
}

DWORD RmGetList(DWORD dwSessionHandle, UINT* pnProcInfoNeeded, UINT* pnProcInfo,
                RM_PROCESS_INFO* rgAffectedApps, DWORD* lpdwRebootReasons) {
  if (FailIfInjected("RmGetList")) return ERROR_OUTOFMEMORY;
  if (!pnProcInfoNeeded || !pnProcInfo || !lpdwRebootReasons || (*pnProcInfo && !rgAffectedApps)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::vector<std::string> paths;
  {
    Sessions& sessions = AllSessions();
    std::lock_guard<std::mutex> lock(sessions.mMutex);
    auto session = sessions.mFiles.find(dwSessionHandle);
    if (session == sessions.mFiles.end()) return ERROR_INVALID_HANDLE;
    paths = session->second;
  }
  std::set<FileId> files;
  for (const std::string& path : paths) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) files.insert({st.st_dev, st.st_ino});
  }
  std::vector<RM_PROCESS_INFO> holders;
  if (!files.empty()) {
    DIR* procs = opendir("/proc");
    if (!procs) return ERROR_ACCESS_DENIED;
    const uid_t me = geteuid();
    while (struct dirent* entry = readdir(procs)) {
      if (!isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
      struct stat st;
      std::string dir = std::string("/proc/") + entry->d_name;
      if (stat(dir.c_str(), &st) != 0 || st.st_uid != me) continue;  // only the user's own
      if (!HoldsAny(entry->d_name, files)) continue;
      RM_PROCESS_INFO info;
      if (DescribeProcess(pid_t(atoi(entry->d_name)), &info)) holders.push_back(info);
    }
    closedir(procs);
  }
  *lpdwRebootReasons = RmRebootReasonNone;
  *pnProcInfoNeeded = UINT(holders.size());
  if (holders.size() > *pnProcInfo) return ERROR_MORE_DATA;
  if (!holders.empty()) memcpy(rgAffectedApps, holders.data(), holders.size() * sizeof(holders[0]));
  *pnProcInfo = UINT(holders.size());
  return ERROR_SUCCESS;
}

DWORD RmEndSession(DWORD dwSessionHandle) {
  Sessions& sessions = AllSessions();
  std::lock_guard<std::mutex> lock(sessions.mMutex);
  return sessions.mFiles.erase(dwSessionHandle) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // extern "C"
