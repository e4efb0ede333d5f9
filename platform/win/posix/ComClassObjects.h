// The process's table of registered class objects, asked by CoCreateInstance.
#ifndef PLATFORM_WIN_POSIX_COMCLASSOBJECTS_H_
#define PLATFORM_WIN_POSIX_COMCLASSOBJECTS_H_

#include "platform/win/ole32.h"

namespace winpal {

// When a class object of aClsid is registered for one of the contexts in aContext, creates the
// instance through its IClassFactory, stores the result in *aResult and returns true; false
// when no registration matches.
bool CreateRegisteredInstance(REFCLSID aClsid, IUnknown* aOuter, DWORD aContext, REFIID aIid,
                              LPVOID* aObject, HRESULT* aResult);

}  // namespace winpal

#endif  // PLATFORM_WIN_POSIX_COMCLASSOBJECTS_H_
