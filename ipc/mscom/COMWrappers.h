// The COM entry points bound late from "combase.dll", each looked up once on its first call and
// called through that pointer from then on. A missing library or function falls back to the
// statically imported function of the same name, except CoIncrementMTAUsage, which then answers
// that it is unavailable (IsCoIncrementMTAUsageAvailable).
#ifndef IPC_MSCOM_COMWRAPPERS_H_
#define IPC_MSCOM_COMWRAPPERS_H_

#include "platform/win/ole32.h"

namespace halvane::mscom::combase {

HRESULT CoInitializeEx(LPVOID aReserved, DWORD aCoInit);
void CoUninitialize();
HRESULT CoCreateInstance(REFCLSID aClsid, IUnknown* aOuter, DWORD aContext, REFIID aIid,
                         LPVOID* aObject);
void CoTaskMemFree(LPVOID aBlock);
HRESULT CoGetApartmentType(APTTYPE* aType, APTTYPEQUALIFIER* aQualifier);
HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR aSecurityDescriptor, LONG aAuthServiceCount,
                             void* aAuthServices, void* aReserved1, DWORD aAuthnLevel,
                             DWORD aImpLevel, void* aAuthList, DWORD aCapabilities,
                             void* aReserved3);
bool IsCoIncrementMTAUsageAvailable();
// E_NOTIMPL when unavailable.
HRESULT CoIncrementMTAUsage(CO_MTA_USAGE_COOKIE* aCookie);

}  // namespace halvane::mscom::combase

#endif  // IPC_MSCOM_COMWRAPPERS_H_
