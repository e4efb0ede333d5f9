// ole32, oleaut32 and combase basics: COM initialisation, the task allocator, GUIDs, BSTRs and
// VARIANTs, and Windows Runtime strings.
//
// Of the COM classes only the process's global options object, the shell classes of shobjidl.h,
// the transfer service's manager (bits.h) and the classes the process registers itself exist on
// this host: CoCreateInstance answers REGDB_E_CLASSNOTREG for every other class and Windows
// Runtime activation fails the same way, so callers take their fallbacks.
#ifndef PLATFORM_WIN_OLE32_H_
#define PLATFORM_WIN_OLE32_H_

#include "platform/win/advapi32_security.h"
#include "platform/win/wintypes.h"

typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef OLECHAR* BSTR;
typedef WORD VARTYPE;
typedef LONG SCODE;
typedef struct HSTRING__* HSTRING;

// The base interface, laid out as COM expects (the three slots first).
struct IUnknown {
  virtual HRESULT QueryInterface(REFIID aIid, void** aObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct ITypeInfo;
struct DISPPARAMS;
struct EXCEPINFO;
struct VARIANT;

// Late-bound automation.
struct IDispatch : public IUnknown {
  virtual HRESULT GetTypeInfoCount(UINT* aCount) = 0;
  virtual HRESULT GetTypeInfo(UINT aIndex, LCID aLocale, ITypeInfo** aInfo) = 0;
  virtual HRESULT GetIDsOfNames(REFIID aIid, LPOLESTR* aNames, UINT aCount, LCID aLocale,
                                LONG* aIds) = 0;
  virtual HRESULT Invoke(LONG aId, REFIID aIid, LCID aLocale, WORD aFlags, DISPPARAMS* aParams,
                         VARIANT* aResult, EXCEPINFO* aException, UINT* aArgError) = 0;

 protected:
  ~IDispatch() = default;
};

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I4 = 3,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_UNKNOWN = 13,
  VT_INT = 22,
};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    INT intVal;
    SHORT boolVal;
    SCODE scode;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    struct {
      PVOID pvRecord;
      PVOID pRecInfo;
    } record;
  };
};
static_assert(sizeof(VARIANT) == 24, "VARIANT has its Windows x64 size");

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0)
#define RPC_E_TOO_LATE ((HRESULT)0x80010119)
#define CO_E_CLASSSTRING ((HRESULT)0x800401F3)

enum APTTYPE {
  APTTYPE_CURRENT = -1,
  APTTYPE_STA = 0,
  APTTYPE_MTA = 1,
  APTTYPE_NA = 2,
  APTTYPE_MAINSTA = 3
};
enum APTTYPEQUALIFIER { APTTYPEQUALIFIER_NONE = 0, APTTYPEQUALIFIER_IMPLICIT_MTA = 1 };

// Authentication and impersonation levels and capabilities of CoInitializeSecurity.
constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
constexpr DWORD EOAC_NONE = 0;
constexpr DWORD COM_RIGHTS_EXECUTE = 1;

// The process-wide COM options object (CLSID_GlobalOptions).
struct IGlobalOptions : public IUnknown {
  virtual HRESULT Set(DWORD aProperty, ULONG_PTR aValue) = 0;
  virtual HRESULT Query(DWORD aProperty, ULONG_PTR* aValue) = 0;

 protected:
  ~IGlobalOptions() = default;
};
constexpr DWORD COMGLB_EXCEPTION_HANDLING = 1;
constexpr ULONG_PTR COMGLB_EXCEPTION_DONOT_HANDLE_ANY = 2;

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_ALL = 0x17;

// The cookie of one CoIncrementMTAUsage.
typedef struct CO_MTA_USAGE_COOKIE__* CO_MTA_USAGE_COOKIE;

// A hook on the COM channel, told of every call that leaves the apartment.
struct IChannelHook : public IUnknown {
  virtual void ClientGetSize(REFGUID aExtension, REFIID aIid, ULONG* aDataSize) = 0;
  virtual void ClientFillBuffer(REFGUID aExtension, REFIID aIid, ULONG* aDataSize,
                                void* aDataBuffer) = 0;
  virtual void ClientNotify(REFGUID aExtension, REFIID aIid, ULONG aDataSize, void* aDataBuffer,
                            DWORD aDataRep, HRESULT aFault) = 0;
  virtual void ServerNotify(REFGUID aExtension, REFIID aIid, ULONG aDataSize, void* aDataBuffer,
                            DWORD aDataRep) = 0;
  virtual void ServerGetSize(REFGUID aExtension, REFIID aIid, HRESULT aFault,
                             ULONG* aDataSize) = 0;
  virtual void ServerFillBuffer(REFGUID aExtension, REFIID aIid, ULONG* aDataSize,
                                void* aDataBuffer, HRESULT aFault) = 0;

 protected:
  ~IChannelHook() = default;
};

// A reference to an object that any apartment may resolve.
struct IAgileReference : public IUnknown {
  virtual HRESULT Resolve(REFIID aIid, void** aObject) = 0;

 protected:
  ~IAgileReference() = default;
};
enum AgileReferenceOptions { AGILEREFERENCE_DEFAULT = 0, AGILEREFERENCE_DELAYEDMARSHAL = 1 };

extern "C" {

// Counts initialisations per thread: S_OK the first time, S_FALSE again in the same model,
// RPC_E_CHANGED_MODE (not counted) in the other model.
HRESULT CoInitializeEx(LPVOID aReserved, DWORD aCoInit);
// CoInitializeEx with the single-threaded apartment, as on Windows.
HRESULT CoInitialize(LPVOID aReserved);
// Undoes one successful CoInitializeEx of the thread; extra calls do nothing.
void CoUninitialize();
// The calling thread's apartment: STA (the main STA on the first thread that entered one) or
// MTA with no qualifier; CO_E_NOTINITIALIZED before CoInitializeEx.
HRESULT CoGetApartmentType(APTTYPE* aType, APTTYPEQUALIFIER* aQualifier);
// Sets the process's COM security once: S_OK the first time, RPC_E_TOO_LATE afterwards;
// CO_E_NOTINITIALIZED on a thread without COM, E_INVALIDARG for a malformed descriptor. There is
// no remote COM here, so the settings are only kept.
HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR aSecurityDescriptor, LONG aAuthServiceCount,
                             void* aAuthServices, void* aReserved1, DWORD aAuthnLevel,
                             DWORD aImpLevel, void* aAuthList, DWORD aCapabilities,
                             void* aReserved3);
// The automation string cache is not kept here, so there is nothing to switch off.
void SetOaNoCache();
// Makes the process's implicit MTA exist until the cookie is given back: threads without an
// apartment then report the MTA with the implicit qualifier.
HRESULT CoIncrementMTAUsage(CO_MTA_USAGE_COOKIE* aCookie);
// Gives one usage back.
HRESULT CoDecrementMTAUsage(CO_MTA_USAGE_COOKIE aCookie);
// Keeps the hook (with a reference). Nothing on this host makes cross-apartment calls, so a kept
// hook is never called.
HRESULT CoRegisterChannelHook(REFGUID aExtension, IChannelHook* aHook);
// No incoming COM call is ever being served here: S_OK with *aTid 0 (no caller).
HRESULT CoGetCallerTID(LPDWORD aTid);
// Every object here lives in the one apartment world of the process: the reference hands back
// the same object (a new reference to it) through its QueryInterface.
HRESULT RoGetAgileReference(AgileReferenceOptions aOptions, REFIID aIid, IUnknown* aObject,
                            IAgileReference** aReference);
// The task allocator (the C heap); a zero-byte request still gives a unique block.
LPVOID CoTaskMemAlloc(SIZE_T aSize);
LPVOID CoTaskMemRealloc(LPVOID aBlock, SIZE_T aSize);
void CoTaskMemFree(LPVOID aBlock);
// A random (version 4) GUID from the host's random source.
HRESULT CoCreateGuid(GUID* aGuid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" into aBuffer; returns 39 (units with terminator), or
// 0 when aCapacity is smaller.
int StringFromGUID2(REFGUID aGuid, LPOLESTR aBuffer, int aCapacity);
// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hex digits of either case); CO_E_CLASSSTRING
// for anything else. Class names of the registry (ProgIDs) are not looked up here.
HRESULT CLSIDFromString(LPCOLESTR aText, CLSID* aClsid);
// Classes registered by CoRegisterClassObject (ole32_classobjects.h) come first, created through
// their factory; of the built-in classes the process's global options object (CLSID_GlobalOptions,
// in process), the shell classes and the transfer service's manager (CLSID_BackgroundCopyManager,
// local server) exist; other classes answer REGDB_E_CLASSNOTREG (CLASS_E_NOAGGREGATION with an
// outer object), *aObject null.
HRESULT CoCreateInstance(REFCLSID aClsid, IUnknown* aOuter, DWORD aContext, REFIID aIid,
                         LPVOID* aObject);
// There is no foreground window to hand on: E_NOINTERFACE for a null object, else E_NOTIMPL.
HRESULT CoAllowSetForegroundWindow(IUnknown* aObject, LPVOID aReserved);

// BSTRs: length-prefixed, terminated 16-bit strings. Null on exhaustion.
BSTR SysAllocString(const OLECHAR* aText);
BSTR SysAllocStringLen(const OLECHAR* aText, UINT aLength);
void SysFreeString(BSTR aText);
UINT SysStringLen(BSTR aText);

void VariantInit(VARIANT* aVariant);
// Frees a BSTR, releases an interface, and leaves VT_EMPTY.
HRESULT VariantClear(VARIANT* aVariant);

// Windows Runtime strings (immutable copies).
HRESULT WindowsCreateString(LPCWSTR aText, UINT32 aLength, HSTRING* aString);
HRESULT WindowsDeleteString(HSTRING aString);
PCWSTR WindowsGetStringRawBuffer(HSTRING aString, UINT32* aLength);
// No Windows Runtime classes here: REGDB_E_CLASSNOTREG, *aFactory set to null.
HRESULT RoGetActivationFactory(HSTRING aClassId, REFIID aIid, void** aFactory);

}  // extern "C"

#endif  // PLATFORM_WIN_OLE32_H_
