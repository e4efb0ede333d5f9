// COM initialisation, the task allocator, GUIDs, BSTRs, VARIANTs and Windows Runtime strings.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/bits.h"
#include "platform/win/ole32.h"
#include "platform/win/posix/ComClassObjects.h"
#include "platform/win/shobjidl.h"

namespace {

// Implements the COM and Windows Runtime entry points over malloc, atomics and per-thread state.
// Each thread counts its own apartment entries, while the main STA, implicit MTA usages and the
// security call are tracked for the process. CoCreateInstance asks the registered classes first
// and then the built-in ones. Objects defined here start with one reference, owned by their
// creator, and delete themselves on the last Release. BSTRs and runtime strings have different
// block layouts, so each kind must go back to its own free function.
struct ComApartment {
  // Successful initialisations not yet undone. At 0 the thread is in no apartment and mModel may
  // be left over from an earlier one, so the count must be tested first.
  ULONG mCount = 0;
  DWORD mModel = 0;
};
thread_local ComApartment tApartment;

// The first thread that entered a single-threaded apartment hosts the main STA.
std::atomic<bool> sMainStaTaken{false};
thread_local bool tIsMainSta = false;

// Usages of the implicit MTA (CoIncrementMTAUsage).
std::atomic<long> sImplicitMTAUsage{0};

// The channel hooks kept by CoRegisterChannelHook; never called here.
std::mutex sHooksLock;
// The vector is allocated once and never destroyed, so it stays usable while static objects are
// torn down at exit. Callers must hold sHooksLock.
std::vector<IChannelHook*>& ChannelHooks() {
  static auto* sHooks = new std::vector<IChannelHook*>();
  return *sHooks;
}

// {00000000-0000-0000-C000-000000000046}
const IID kIID_IUnknown = {0, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
// {C03F6A43-65A4-9818-987E-E0B810D2A6F2}
const IID kIID_IAgileReference = {
    0xc03f6a43, 0x65a4, 0x9818, {0x98, 0x7e, 0xe0, 0xb8, 0x10, 0xd2, 0xa6, 0xf2}};

// The agile reference of this host: it holds the object and resolves through its
// QueryInterface.
class AgileReference final : public IAgileReference {
 public:
  // Takes a reference that the last Release gives back; aObject must not be null.
  explicit AgileReference(IUnknown* aObject) : mObject(aObject) { mObject->AddRef(); }
  HRESULT QueryInterface(REFIID aIid, void** aObject) override {
    if (!aObject) return E_POINTER;
    if (memcmp(&aIid, &kIID_IUnknown, sizeof(IID)) == 0 ||
        memcmp(&aIid, &kIID_IAgileReference, sizeof(IID)) == 0) {
      AddRef();
      *aObject = static_cast<IAgileReference*>(this);
      return S_OK;
    }
    *aObject = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++mCount; }
  ULONG Release() override {
    // The count is kept in a local because the member no longer exists after the delete.
    ULONG count = --mCount;
    if (!count) {
      mObject->Release();
      delete this;
    }
    return count;
  }
  HRESULT Resolve(REFIID aIid, void** aObject) override {
    // The object is asked directly on the calling thread, without marshalling, and its
    // QueryInterface supplies the caller's reference.
    return mObject->QueryInterface(aIid, aObject);
  }

 private:
  // Private, so that the object can only end through Release and not on the stack or by an outside
  // delete.
  ~AgileReference() = default;
  std::atomic<ULONG> mCount{1};
  IUnknown* mObject;
};

// {0000034B-0000-0000-C000-000000000046}
const CLSID kCLSID_GlobalOptions = {0x0000034b, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
// {0000015B-0000-0000-C000-000000000046}
const IID kIID_IGlobalOptions = {0x0000015b, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};

// The process's COM options: kept, since nothing here raises COM exceptions.
std::atomic<ULONG_PTR> sExceptionHandling{0};
// Instances hold nothing but their reference count. The value lives in sExceptionHandling, so what
// one instance sets is seen by the others.
class GlobalOptions final : public IGlobalOptions {
 public:
  HRESULT QueryInterface(REFIID aIid, void** aObject) override {
    if (!aObject) return E_POINTER;
    if (memcmp(&aIid, &kIID_IUnknown, sizeof(IID)) == 0 ||
        memcmp(&aIid, &kIID_IGlobalOptions, sizeof(IID)) == 0) {
      AddRef();
      *aObject = static_cast<IGlobalOptions*>(this);
      return S_OK;
    }
    *aObject = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++mCount; }
  ULONG Release() override {
    ULONG count = --mCount;
    if (!count) delete this;
    return count;
  }
  HRESULT Set(DWORD aProperty, ULONG_PTR aValue) override {
    if (aProperty != COMGLB_EXCEPTION_HANDLING) return E_INVALIDARG;
    sExceptionHandling = aValue;
    return S_OK;
  }
  HRESULT Query(DWORD aProperty, ULONG_PTR* aValue) override {
    if (aProperty != COMGLB_EXCEPTION_HANDLING || !aValue) return E_INVALIDARG;
    *aValue = sExceptionHandling;
    return S_OK;
  }

 private:
  ~GlobalOptions() = default;
  std::atomic<ULONG> mCount{1};
};

// CoInitializeSecurity succeeds once per process.
std::atomic<bool> sSecurityInitialized{false};

// Reduces the flags to the threading model: the apartment bit, or 0 for multithreaded. Flags such
// as COINIT_DISABLE_OLE1DDE thus never count as a change of model.
DWORD ModelOf(DWORD aCoInit) { return aCoInit & COINIT_APARTMENTTHREADED; }

// A Windows Runtime string: its length and a terminated copy of the text.
struct RuntimeString {
  // In UTF-16 units, without the terminator.
  UINT32 mLength;
  // The one declared unit accounts for the terminator; the text runs on into the rest of the
  // allocation.
  WCHAR mText[1];
};

}  // namespace

namespace winpal::bits {
HRESULT CreateManager(REFIID aIid, void** aObject);
}

extern "C" {

HRESULT CoInitializeEx(LPVOID aReserved, DWORD aCoInit) {
  if (aReserved ||
      (aCoInit & ~(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY))) {
    return E_INVALIDARG;
  }
  ComApartment& apartment = tApartment;
  // A repeated call with the same model returns S_FALSE but still counts, so it needs its own
  // CoUninitialize. RPC_E_CHANGED_MODE leaves the count alone and must not be balanced.
  if (apartment.mCount) {
    if (apartment.mModel != ModelOf(aCoInit)) return RPC_E_CHANGED_MODE;
    ++apartment.mCount;
    return S_FALSE;
  }
  apartment.mCount = 1;
  apartment.mModel = ModelOf(aCoInit);
  // The exchange lets exactly one thread win. Neither flag is cleared again, so that thread is
  // still the main STA when it leaves and re-enters a single-threaded apartment.
  if (apartment.mModel == COINIT_APARTMENTTHREADED && !tIsMainSta) {
    bool expected = false;
    tIsMainSta = sMainStaTaken.compare_exchange_strong(expected, true);
  }
  return S_OK;
}

HRESULT CoInitialize(LPVOID aReserved) {
  return CoInitializeEx(aReserved, COINIT_APARTMENTTHREADED);
}

void CoUninitialize() {
  // A surplus call is ignored; without the test the unsigned count would wrap and the thread would
  // seem initialised.
  if (tApartment.mCount) --tApartment.mCount;
}

HRESULT CoGetApartmentType(APTTYPE* aType, APTTYPEQUALIFIER* aQualifier) {
  if (!aType || !aQualifier) return E_INVALIDARG;
  *aQualifier = APTTYPEQUALIFIER_NONE;
  // A thread that never initialised COM still counts as a member of the MTA while somebody holds
  // an implicit usage.
  if (!tApartment.mCount) {
    if (sImplicitMTAUsage.load() > 0) {
      *aType = APTTYPE_MTA;
      *aQualifier = APTTYPEQUALIFIER_IMPLICIT_MTA;
      return S_OK;
    }
    *aType = APTTYPE_CURRENT;
    return CO_E_NOTINITIALIZED;
  }
  if (tApartment.mModel == COINIT_APARTMENTTHREADED) {
    *aType = tIsMainSta ? APTTYPE_MAINSTA : APTTYPE_STA;
  } else {
    *aType = APTTYPE_MTA;
  }
  return S_OK;
}

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR aSecurityDescriptor, LONG, void*, void*, DWORD,
                             DWORD, void*, DWORD, void*) {
  // These checks come before the exchange so that a rejected call does not use up the single
  // success.
  if (!tApartment.mCount) return CO_E_NOTINITIALIZED;
  if (aSecurityDescriptor && !IsValidSecurityDescriptor(aSecurityDescriptor)) return E_INVALIDARG;
  bool expected = false;
  return sSecurityInitialized.compare_exchange_strong(expected, true) ? S_OK : RPC_E_TOO_LATE;
}

// Nothing to switch off: SysFreeString returns each block straight to the heap.
void SetOaNoCache() {}

HRESULT CoIncrementMTAUsage(CO_MTA_USAGE_COOKIE* aCookie) {
  if (!aCookie) return E_INVALIDARG;
  // Every caller gets the same non-null cookie, as the count alone carries the state.
  ++sImplicitMTAUsage;
  *aCookie = reinterpret_cast<CO_MTA_USAGE_COOKIE>(uintptr_t(1));
  return S_OK;
}

HRESULT CoDecrementMTAUsage(CO_MTA_USAGE_COOKIE aCookie) {
  // The cookie does not tell which usage ends, so each successful increment must be matched by
  // exactly one decrement.
  if (!aCookie) return E_INVALIDARG;
  --sImplicitMTAUsage;
  return S_OK;
}

HRESULT CoRegisterChannelHook(REFGUID, IChannelHook* aHook) {
  // Tested before the hook is touched, so an injected failure takes no reference.
  if (winpal::FailIfInjected("CoRegisterChannelHook")) return E_FAIL;
  if (!aHook) return E_INVALIDARG;
  // This reference is kept, as no code here removes a hook. It is taken before the lock so that
  // the hook's own code does not run under it.
  aHook->AddRef();
  std::lock_guard<std::mutex> lock(sHooksLock);
  ChannelHooks().push_back(aHook);
  return S_OK;
}

HRESULT CoGetCallerTID(LPDWORD aTid) {
  if (!aTid) return E_INVALIDARG;
  *aTid = 0;
  return S_OK;
}

HRESULT RoGetAgileReference(AgileReferenceOptions, REFIID, IUnknown* aObject,
                            IAgileReference** aReference) {
  // The result is cleared before aObject is checked, so a caller finds null after E_INVALIDARG. On
  // success the new object's first reference passes to the caller.
  if (!aReference) return E_POINTER;
  *aReference = nullptr;
  if (!aObject) return E_INVALIDARG;
  *aReference = new AgileReference(aObject);
  return S_OK;
}

// malloc(0) may return null, which would look like a failure; one byte gives a distinct block.
LPVOID CoTaskMemAlloc(SIZE_T aSize) { return malloc(aSize ? aSize : 1); }

// A size of 0 shrinks the block to one byte rather than risking that realloc frees it. A null
// block makes this an allocation, and on failure the old block stays valid.
LPVOID CoTaskMemRealloc(LPVOID aBlock, SIZE_T aSize) { return realloc(aBlock, aSize ? aSize : 1); }

void CoTaskMemFree(LPVOID aBlock) { free(aBlock); }

HRESULT CoCreateGuid(GUID* aGuid) {
  if (!aGuid) return E_INVALIDARG;
  uint8_t bytes[16];
  size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what is already filled.
  while (filled < sizeof(bytes)) {
    ssize_t n = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return E_FAIL;
    filled += size_t(n);
  }
  // Only the marker bits are overwritten: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes
  // 0xBF. The other 122 bits stay random.
  bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // The fields are put together most significant byte first, whatever the host's byte order, so
  // the version digit leads the third group printed by StringFromGUID2.
  aGuid->Data1 =
      uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  aGuid->Data2 = uint16_t(bytes[4] << 8 | bytes[5]);
  aGuid->Data3 = uint16_t(bytes[6] << 8 | bytes[7]);
  memcpy(aGuid->Data4, bytes + 8, 8);
  return S_OK;
}

int StringFromGUID2(REFGUID aGuid, LPOLESTR aBuffer, int aCapacity) {
  // 38 characters and the terminator, which the return value includes.
  constexpr int kLength = 39;
  if (!aBuffer || aCapacity < kLength) return 0;
  char text[kLength + 1];
  snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
           unsigned(aGuid.Data1), unsigned(aGuid.Data2), unsigned(aGuid.Data3), aGuid.Data4[0],
           aGuid.Data4[1], aGuid.Data4[2], aGuid.Data4[3], aGuid.Data4[4], aGuid.Data4[5],
           aGuid.Data4[6], aGuid.Data4[7]);
  for (int i = 0; i < kLength; ++i) aBuffer[i] = char16_t(text[i]);
  return kLength;
}

HRESULT CLSIDFromString(LPCOLESTR aText, CLSID* aClsid) {
  if (!aClsid) return E_INVALIDARG;
  if (!aText) return CO_E_CLASSSTRING;
  // Positions of the dashes and braces in the 38-unit form; the rest are hex digits.
  uint8_t digits[32];
  int count = 0;
  // A terminator matches neither brace, dash nor hex digit, so a short string is rejected there
  // and never read past its end.
  for (int i = 0; i < 38; ++i) {
    char16_t c = aText[i];
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (i == 0 ? c != u'{' : i == 37 ? c != u'}' : dash ? c != u'-' : false) {
      return CO_E_CLASSSTRING;
    }
    if (i == 0 || i == 37 || dash) continue;
    int value = c >= u'0' && c <= u'9'   ? c - u'0'
                : c >= u'a' && c <= u'f' ? c - u'a' + 10
                : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                         : -1;
    if (value < 0) return CO_E_CLASSSTRING;
    digits[count++] = uint8_t(value);
  }
  // Rejects text after the closing brace.
  if (aText[38] != 0) return CO_E_CLASSSTRING;
  // Joins two digits in text order: 4 and 6 give 0x46.
  auto byte = [&](int aIndex) { return uint8_t(digits[2 * aIndex] << 4 | digits[2 * aIndex + 1]); };
  // aClsid is written only once the whole text has passed, so a failure leaves it unchanged.
  aClsid->Data1 = uint32_t(byte(0)) << 24 | uint32_t(byte(1)) << 16 | uint32_t(byte(2)) << 8 |
                  byte(3);
  aClsid->Data2 = uint16_t(byte(4) << 8 | byte(5));
  aClsid->Data3 = uint16_t(byte(6) << 8 | byte(7));
  for (int i = 0; i < 8; ++i) aClsid->Data4[i] = byte(8 + i);
  return S_OK;
}

HRESULT CoCreateInstance(REFCLSID aClsid, IUnknown* aOuter, DWORD aContext, REFIID aIid,
                         LPVOID* aObject) {
  if (!aObject) return E_POINTER;
  *aObject = nullptr;
  if (winpal::FailIfInjected("CoCreateInstance")) return E_FAIL;
  HRESULT registered;
  // Registered classes take precedence over the built-in ones. When this returns true, the result
  // in registered is final, even if it is an error.
  if (winpal::CreateRegisteredInstance(aClsid, aOuter, aContext, aIid, aObject, &registered)) {
    return registered;
  }
  // Aggregation is left to registered classes, which were handed aOuter above.
  if (aOuter) return CLASS_E_NOAGGREGATION;
  if (memcmp(&aClsid, &CLSID_BackgroundCopyManager, sizeof(CLSID)) == 0 &&
      (aContext & CLSCTX_LOCAL_SERVER)) {
    return winpal::bits::CreateManager(aIid, aObject);
  }
  if (memcmp(&aClsid, &kCLSID_GlobalOptions, sizeof(CLSID)) != 0 ||
      !(aContext & CLSCTX_INPROC_SERVER)) {
    // The shell's in-process classes (shobjidl.h).
    if (aContext & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) {
      return winpal::CreateShellClass(aClsid, aIid, aObject);
    }
    return REGDB_E_CLASSNOTREG;
  }
  // QueryInterface adds the caller's reference and Release drops the creator's. If the interface
  // is not supported, that Release deletes the object.
  auto* options = new GlobalOptions();
  HRESULT hr = options->QueryInterface(aIid, aObject);
  options->Release();
  return hr;
}

HRESULT CoAllowSetForegroundWindow(IUnknown* aObject, LPVOID) {
  return aObject ? E_NOTIMPL : E_NOINTERFACE;
}

BSTR SysAllocStringLen(const OLECHAR* aText, UINT aLength) {
  // Leaves room for prefix and terminator and keeps the byte count within the 32-bit prefix.
  if (aLength > (UINT32_MAX - sizeof(uint32_t) - sizeof(OLECHAR)) / sizeof(OLECHAR)) {
    return nullptr;
  }
  size_t bytes = size_t(aLength) * sizeof(OLECHAR);
  // The block holds the byte count, the text and a terminator, and the BSTR points at the text.
  // "abc" takes 4 + 6 + 2 = 12 bytes with a prefix of 6.
  auto* block = static_cast<uint8_t*>(malloc(sizeof(uint32_t) + bytes + sizeof(OLECHAR)));
  if (!block) return nullptr;
  uint32_t prefix = uint32_t(bytes);
  memcpy(block, &prefix, sizeof(prefix));
  BSTR text = reinterpret_cast<BSTR>(block + sizeof(uint32_t));
  // Null text is allowed and gives a zero-filled string of the requested length for the caller to
  // fill.
  if (aText) {
    memcpy(text, aText, bytes);
  } else {
    memset(text, 0, bytes);
  }
  text[aLength] = u'\0';
  return text;
}

BSTR SysAllocString(const OLECHAR* aText) {
  if (!aText) return nullptr;
  UINT length = 0;
  while (aText[length]) ++length;
  // The length stops at the first null unit; text with embedded nulls has to go through
  // SysAllocStringLen.
  return SysAllocStringLen(aText, length);
}

void SysFreeString(BSTR aText) {
  // Steps back over the prefix to the address malloc returned, so only strings from the SysAlloc
  // functions may be passed.
  if (aText) free(reinterpret_cast<uint8_t*>(aText) - sizeof(uint32_t));
}

UINT SysStringLen(BSTR aText) {
  if (!aText) return 0;
  uint32_t prefix;
  // The length comes from the prefix, so embedded nulls are counted: a prefix of 6 gives 3 units.
  memcpy(&prefix, reinterpret_cast<uint8_t*>(aText) - sizeof(uint32_t), sizeof(prefix));
  return prefix / sizeof(OLECHAR);
}

void VariantInit(VARIANT* aVariant) {
  // Overwrites without releasing, so a variant that already owns a value must go through
  // VariantClear.
  memset(aVariant, 0, sizeof(*aVariant));
  aVariant->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* aVariant) {
  if (!aVariant) return E_INVALIDARG;
  switch (aVariant->vt) {
    case VT_BSTR:
      SysFreeString(aVariant->bstrVal);
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      // An IDispatch is also an IUnknown and shares the union's storage, so one Release serves
      // both types.
      if (aVariant->punkVal) aVariant->punkVal->Release();
      break;
    default:
      break;
  }
  // The reset to VT_EMPTY makes a second VariantClear harmless.
  VariantInit(aVariant);
  return S_OK;
}

HRESULT WindowsCreateString(LPCWSTR aText, UINT32 aLength, HSTRING* aString) {
  if (!aString || (!aText && aLength)) return E_INVALIDARG;
  *aString = nullptr;
  if (aLength == 0) return S_OK;  // the empty string is the null HSTRING
  if (aLength > (UINT32_MAX - sizeof(RuntimeString)) / sizeof(WCHAR)) return E_OUTOFMEMORY;
  // sizeof(RuntimeString) already contains one text unit, which leaves room for the terminator
  // after aLength units.
  auto* string =
      static_cast<RuntimeString*>(malloc(sizeof(RuntimeString) + size_t(aLength) * sizeof(WCHAR)));
  if (!string) return E_OUTOFMEMORY;
  string->mLength = aLength;
  memcpy(string->mText, aText, size_t(aLength) * sizeof(WCHAR));
  string->mText[aLength] = u'\0';
  *aString = reinterpret_cast<HSTRING>(string);
  return S_OK;
}

HRESULT WindowsDeleteString(HSTRING aString) {
  // The empty string is null, which free ignores.
  free(reinterpret_cast<RuntimeString*>(aString));
  return S_OK;
}

PCWSTR WindowsGetStringRawBuffer(HSTRING aString, UINT32* aLength) {
  auto* string = reinterpret_cast<RuntimeString*>(aString);
  // Null reads as length 0 with a static empty text, so the returned pointer is never null and
  // must not be freed.
  if (aLength) *aLength = string ? string->mLength : 0;
  return string ? string->mText : u"";
}

HRESULT RoGetActivationFactory(HSTRING, REFIID, void** aFactory) {
  if (!aFactory) return E_INVALIDARG;
  *aFactory = nullptr;
  // No class name is looked up: every request ends here with the factory pointer set to null.
  return REGDB_E_CLASSNOTREG;
}

}  // extern "C"
