// advapi32 beyond the registry: file security, the service manager and event tracing, each
// answering as a Windows without the feature does.

#include <atomic>
#include <mutex>
#include <unordered_set>

#include "platform/win/advapi32.h"
#include "platform/win/core/LastError.h"

namespace {

// The service manager has one kind of handle: the database. Its value only needs to be unique
// and recognisable.
struct ServiceManager {
  // Guards both mOpen and mNext, because handles can be opened, checked and closed from different
  // threads at once.
  std::mutex mMutex;
  std::unordered_set<uintptr_t> mOpen;
  // The value the next open gets. OpenSCManagerW adds 8 each time, so two opens give 0x5C000 and
  // 0x5C008, and a closed value is not handed out again: a stale handle stays invalid.
  uintptr_t mNext = 0x5C000;
};

// The table is allocated once and never deleted, so calls made while the process shuts down still
// find a live mutex and set.
ServiceManager& Manager() {
  static ServiceManager* sManager = new ServiceManager();
  return *sManager;
}

bool IsManagerHandle(SC_HANDLE aHandle) {
  ServiceManager& manager = Manager();
  std::lock_guard<std::mutex> guard(manager.mMutex);
  return manager.mOpen.count(reinterpret_cast<uintptr_t>(aHandle)) != 0;
}

// Folds a-z to upper case on both sides and compares other units as they are. The final test needs
// both texts to end together, so "services" does not match "ServicesActive".
bool EqualsAsciiNoCase(LPCWSTR aText, const char* aAscii) {
  for (; *aText && *aAscii; ++aText, ++aAscii) {
    char16_t a = *aText, b = char16_t(*aAscii);
    if (a >= u'a' && a <= u'z') a -= 0x20;
    if (b >= u'a' && b <= u'z') b -= 0x20;
    if (a != b) return false;
  }
  return *aText == 0 && *aAscii == 0;
}

// Trace registrations: handed out so unregistration can be checked.
struct TraceRegistrations {
  std::mutex mMutex;
  std::unordered_set<uint64_t> mLive;
  // Counting starts at 1, so 0 is never a live handle and can mean "not registered" to callers.
  uint64_t mNext = 1;

  uint64_t Add() {
    std::lock_guard<std::mutex> guard(mMutex);
    uint64_t handle = mNext++;
    mLive.insert(handle);
    return handle;
  }
  // Erasing doubles as the validity check: true for a live handle, false for an unknown one or a
  // second removal.
  bool Remove(uint64_t aHandle) {
    std::lock_guard<std::mutex> guard(mMutex);
    return mLive.erase(aHandle) != 0;
  }
};

TraceRegistrations& ClassicProviders() {
  static TraceRegistrations* sProviders = new TraceRegistrations();
  return *sProviders;
}

// Kept apart from the classic providers. Both tables count from 1, so the same number can be live
// in both and must go back to the function family that issued it.
TraceRegistrations& EventProviders() {
  static TraceRegistrations* sProviders = new TraceRegistrations();
  return *sProviders;
}

constexpr DWORD kErrorInvalidSecurityDescr = 1338;

}  // namespace

extern "C" {

DWORD GetNamedSecurityInfoW(LPCWSTR, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID* aOwner,
                            PSID* aGroup, PACL* aDacl, PACL* aSacl,
                            PSECURITY_DESCRIPTOR* aDescriptor) {
  // Every output that was passed is nulled before the failure is returned, so a caller that frees
  // the descriptor regardless does not free garbage.
  if (aOwner) *aOwner = nullptr;
  if (aGroup) *aGroup = nullptr;
  if (aDacl) *aDacl = nullptr;
  if (aSacl) *aSacl = nullptr;
  if (aDescriptor) *aDescriptor = nullptr;
  return ERROR_NOT_SUPPORTED;
}

DWORD SetNamedSecurityInfoW(LPWSTR, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID, PSID, PACL, PACL) {
  return ERROR_NOT_SUPPORTED;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR, BOOL* aPresent, PACL* aDacl,
                               BOOL* aDefaulted) {
  if (aPresent) *aPresent = FALSE;
  if (aDacl) *aDacl = nullptr;
  if (aDefaulted) *aDefaulted = FALSE;
  winpal::SetThreadLastError(kErrorInvalidSecurityDescr);
  return FALSE;
}

BOOL CreatePrivateObjectSecurityEx(PSECURITY_DESCRIPTOR, PSECURITY_DESCRIPTOR,
                                   PSECURITY_DESCRIPTOR* aNew, GUID*, BOOL, ULONG, HANDLE,
                                   PGENERIC_MAPPING) {
  if (aNew) *aNew = nullptr;
  winpal::SetThreadLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL DestroyPrivateObjectSecurity(PSECURITY_DESCRIPTOR* aDescriptor) {
  // CreatePrivateObjectSecurityEx leaves its output null, so destroying that null succeeds. A
  // non-null descriptor cannot have come from here and is refused.
  if (aDescriptor && !*aDescriptor) return TRUE;
  winpal::SetThreadLastError(kErrorInvalidSecurityDescr);
  return FALSE;
}

SC_HANDLE OpenSCManagerW(LPCWSTR aMachineName, LPCWSTR aDatabaseName, DWORD) {
  // A null or empty machine name means this computer; naming any machine, even the local one, is
  // answered with access denied.
  if (aMachineName && *aMachineName) {
    winpal::SetThreadLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // A null database name selects the default one. An empty string is not null and fails the
  // comparison, giving ERROR_INVALID_NAME.
  if (aDatabaseName && !EqualsAsciiNoCase(aDatabaseName, "ServicesActive")) {
    winpal::SetThreadLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  ServiceManager& manager = Manager();
  std::lock_guard<std::mutex> guard(manager.mMutex);
  uintptr_t value = manager.mNext;
  manager.mNext += 8;
  manager.mOpen.insert(value);
  return reinterpret_cast<SC_HANDLE>(value);
}

SC_HANDLE OpenServiceW(SC_HANDLE aManager, LPCWSTR aServiceName, DWORD) {
  if (!IsManagerHandle(aManager)) {
    winpal::SetThreadLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!aServiceName) {
    winpal::SetThreadLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  // The arguments are checked first, so a bad handle or null name gets its own error and a
  // well-formed request learns that the service is not installed.
  winpal::SetThreadLastError(ERROR_SERVICE_DOES_NOT_EXIST);
  return nullptr;
}

// OpenServiceW never returns a service handle, so whatever arrives here is invalid.
BOOL QueryServiceStatus(SC_HANDLE, SERVICE_STATUS*) {
  winpal::SetThreadLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL CloseServiceHandle(SC_HANDLE aHandle) {
  ServiceManager& manager = Manager();
  std::lock_guard<std::mutex> guard(manager.mMutex);
  // The erase is both lookup and close, done under one lock, so of two threads closing the same
  // handle exactly one succeeds.
  if (!manager.mOpen.erase(reinterpret_cast<uintptr_t>(aHandle))) {
    winpal::SetThreadLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

ULONG RegisterTraceGuidsW(WMIDPREQUEST aCallback, PVOID, const GUID* aControlGuid, ULONG,
                          PTRACE_GUID_REGISTRATION, LPCWSTR, LPCWSTR,
                          TRACEHANDLE* aRegistrationHandle) {
  if (!aCallback || !aControlGuid || !aRegistrationHandle) return ERROR_INVALID_PARAMETER;
  *aRegistrationHandle = ClassicProviders().Add();
  return ERROR_SUCCESS;
}

ULONG UnregisterTraceGuids(TRACEHANDLE aRegistrationHandle) {
  return ClassicProviders().Remove(aRegistrationHandle) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

// Consistent with RegisterTraceGuidsW, which never calls the callback: no trace session starts, so
// there is no logger handle to extract.
TRACEHANDLE GetTraceLoggerHandle(PVOID) {
  winpal::SetThreadLastError(ERROR_INVALID_HANDLE);
  return 0;
}

ULONG TraceEvent(TRACEHANDLE, PEVENT_TRACE_HEADER) { return ERROR_INVALID_HANDLE; }

ULONG EventRegister(const GUID* aProviderId, PENABLECALLBACK, PVOID, REGHANDLE* aHandle) {
  if (!aProviderId || !aHandle) return ERROR_INVALID_PARAMETER;
  *aHandle = EventProviders().Add();
  return ERROR_SUCCESS;
}

ULONG EventUnregister(REGHANDLE aHandle) {
  // An unknown handle gives ERROR_INVALID_HANDLE here, whereas UnregisterTraceGuids answers
  // ERROR_INVALID_PARAMETER.
  return EventProviders().Remove(aHandle) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

BOOLEAN EventEnabled(REGHANDLE, const EVENT_DESCRIPTOR*) { return FALSE; }

ULONG EventWriteTransfer(REGHANDLE, const EVENT_DESCRIPTOR* aDescriptor, const GUID*, const GUID*,
                         ULONG aCount, EVENT_DATA_DESCRIPTOR* aData) {
  // A null data array is accepted when the count is 0. Valid events are then dropped and reported
  // as written, without looking at the handle.
  if (!aDescriptor || (aCount && !aData)) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

}  // extern "C"
