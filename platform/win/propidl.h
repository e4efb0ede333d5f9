// Property keys and property values, as the sensor readings and the shell's property stores use
// them: only the value kinds the system reads or writes.
#ifndef PLATFORM_WIN_PROPIDL_H_
#define PLATFORM_WIN_PROPIDL_H_

#include "platform/win/ole32.h"
#include "platform/win/wintypes.h"

extern "C" {

struct PROPERTYKEY {
  GUID fmtid;
  DWORD pid;
};
typedef const PROPERTYKEY& REFPROPERTYKEY;

struct PROPVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    ULONG ulVal;
    double dblVal;
    ULONGLONG uhVal;
    LPWSTR pwszVal;
  };
};
constexpr VARTYPE VT_R8 = 5;
constexpr VARTYPE VT_UI4 = 19;
constexpr VARTYPE VT_LPWSTR = 31;

// Frees a wide string (VT_LPWSTR) with CoTaskMemFree and leaves VT_EMPTY.
HRESULT PropVariantClear(PROPVARIANT* aValue);

}  // extern "C"

#endif  // PLATFORM_WIN_PROPIDL_H_
