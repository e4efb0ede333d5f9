// version.dll: the version resource of PE files. The resource is found through the file's
// section table and resource directory (type 16, its first name and first language); files
// without one (ELF libraries among them) fail with ERROR_RESOURCE_TYPE_NOT_FOUND.
#ifndef PLATFORM_WIN_VERSION_H_
#define PLATFORM_WIN_VERSION_H_

#include "platform/win/wintypes.h"

extern "C" {

// The size of the version resource of aFileName; 0 with the error when there is none. aHandle
// is set to 0.
DWORD GetFileVersionInfoSizeW(LPCWSTR aFileName, LPDWORD aHandle);
// Copies the resource (at most aSize bytes) into aData. A resource whose own length runs past
// its data is refused (ERROR_RESOURCE_DATA_NOT_FOUND).
BOOL GetFileVersionInfoW(LPCWSTR aFileName, DWORD aHandle, DWORD aSize, LPVOID aData);
// Finds aSubBlock ("\", "\VarFileInfo\Translation", "\StringFileInfo\040904b0\ProductName") in a
// block from GetFileVersionInfoW: *aBuffer points into the block and *aLength is the value's
// size (characters for text values, bytes otherwise). Keys compare case-insensitively.
BOOL VerQueryValueW(LPCVOID aBlock, LPCWSTR aSubBlock, LPVOID* aBuffer, UINT* aLength);

}  // extern "C"

#endif  // PLATFORM_WIN_VERSION_H_
