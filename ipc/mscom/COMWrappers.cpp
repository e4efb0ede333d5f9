/*
 * Forwards COM calls to function pointers found at run time. Each wrapper expands HLV_LATE_BOUND,
 * which keeps the looked-up address in a static of that wrapper, then passes its arguments on
 * unchanged. The CoIncrementMTAUsage pair shares the pointer cached by IncrementFunction instead,
 * so the availability test and the call cannot disagree.
 */
#include "ipc/mscom/COMWrappers.h"

#include "platform/win/kernel32.h"

namespace halvane::mscom::combase {

namespace {

// The function's address in "combase.dll", or null; looked up once (function-local statics are
// initialised thread-safely).
template <class F>
F* Lookup(const char* aName) {
  // The module handle is never freed, which keeps the cached addresses valid.
  HMODULE module = LoadLibraryW(u"combase.dll");
  if (!module) return nullptr;
  return reinterpret_cast<F*>(reinterpret_cast<void*>(GetProcAddress(module, aName)));
}

// The :: matters: inside this namespace the bare name is the wrapper itself, so a fallback without
// it would call itself endlessly. A null lookup is cached too and not retried.
#define HLV_LATE_BOUND(name)                                      \
  static auto* const sFunction = Lookup<decltype(::name)>(#name); \
  auto* const function = sFunction ? sFunction : &::name

}  // namespace

HRESULT CoInitializeEx(LPVOID aReserved, DWORD aCoInit) {
  HLV_LATE_BOUND(CoInitializeEx);
  return function(aReserved, aCoInit);
}

void CoUninitialize() {
  HLV_LATE_BOUND(CoUninitialize);
  function();
}

HRESULT CoCreateInstance(REFCLSID aClsid, IUnknown* aOuter, DWORD aContext, REFIID aIid,
                         LPVOID* aObject) {
  HLV_LATE_BOUND(CoCreateInstance);
  return function(aClsid, aOuter, aContext, aIid, aObject);
}

void CoTaskMemFree(LPVOID aBlock) {
  HLV_LATE_BOUND(CoTaskMemFree);
  function(aBlock);
}

HRESULT CoGetApartmentType(APTTYPE* aType, APTTYPEQUALIFIER* aQualifier) {
  HLV_LATE_BOUND(CoGetApartmentType);
  return function(aType, aQualifier);
}

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR aSecurityDescriptor, LONG aAuthServiceCount,
                             void* aAuthServices, void* aReserved1, DWORD aAuthnLevel,
                             DWORD aImpLevel, void* aAuthList, DWORD aCapabilities,
                             void* aReserved3) {
  HLV_LATE_BOUND(CoInitializeSecurity);
  return function(aSecurityDescriptor, aAuthServiceCount, aAuthServices, aReserved1, aAuthnLevel,
                  aImpLevel, aAuthList, aCapabilities, aReserved3);
}

#undef HLV_LATE_BOUND

namespace {
// decltype does not evaluate its operand, so naming the function here creates no static import of
// it.
decltype(::CoIncrementMTAUsage)* IncrementFunction() {
  static auto* const sFunction = Lookup<decltype(::CoIncrementMTAUsage)>("CoIncrementMTAUsage");
  return sFunction;
}
}  // namespace

bool IsCoIncrementMTAUsageAvailable() { return IncrementFunction() != nullptr; }

HRESULT CoIncrementMTAUsage(CO_MTA_USAGE_COOKIE* aCookie) {
  auto* function = IncrementFunction();
  return function ? function(aCookie) : E_NOTIMPL;
}

}  // namespace halvane::mscom::combase
