// Class objects registered by the process itself (ole32's class table): CoCreateInstance looks
// here before its built-in classes, so a program, or a test, can provide a COM class that this
// host lacks.
#ifndef PLATFORM_WIN_OLE32_CLASSOBJECTS_H_
#define PLATFORM_WIN_OLE32_CLASSOBJECTS_H_

#include "platform/win/ole32.h"

// The factory of a COM class.
struct IClassFactory : public IUnknown {
  virtual HRESULT CreateInstance(IUnknown* aOuter, REFIID aIid, void** aObject) = 0;
  virtual HRESULT LockServer(BOOL aLock) = 0;

 protected:
  ~IClassFactory() = default;
};

// {00000001-0000-0000-C000-000000000046}
inline constexpr IID IID_IClassFactory = {1, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};

// How a registered class object may be used.
enum REGCLS {
  REGCLS_SINGLEUSE = 0,  // one CoCreateInstance, then the registration is hidden
  REGCLS_MULTIPLEUSE = 1,
  REGCLS_MULTI_SEPARATE = 2,
  REGCLS_SUSPENDED = 4,  // not counted until CoResumeClassObjects, which this host lacks
};

#define CO_E_OBJNOTREG ((HRESULT)0x800401FB)

extern "C" {

// Registers aObject (kept with a reference) as the class object of aClsid for the contexts in
// aContext; the cookie in *aCookie revokes it. Registrations are process-wide here (on Windows
// they belong to the registering apartment). CO_E_NOTINITIALIZED on a thread without COM,
// E_INVALIDARG for REGCLS_SUSPENDED, which nothing here would ever resume.
HRESULT CoRegisterClassObject(REFCLSID aClsid, IUnknown* aObject, DWORD aContext, DWORD aFlags,
                              LPDWORD aCookie);
// Withdraws a registration and releases its object; CO_E_OBJNOTREG for an unknown cookie.
HRESULT CoRevokeClassObject(DWORD aCookie);

}  // extern "C"

#endif  // PLATFORM_WIN_OLE32_CLASSOBJECTS_H_
