// The names that identify an installation: the install hash (CityHash64 of the installation
// directory's path, in the form of version 1.0 of that hash) and the maintenance service's
// registry key (the MD5 digest of the path in lower case, without one trailing separator).
//
//   char16_t* hash = nullptr;
//   if (GetInstallHash(u"C:\\Program Files\\Orlest", &hash)) { ... }  free(hash);
#ifndef TOOLKIT_VRE_INSTALLHASH_H_
#define TOOLKIT_VRE_INSTALLHASH_H_

#include <stddef.h>
#include <stdint.h>

namespace halvane::vre {

// CityHash64 (1.0) of aLength bytes.
uint64_t CityHash64(const char* aData, size_t aLength);

// "%llX" of aValue into aBuffer of aSize units (always terminated); the characters written, or
// -1 when they did not fit.
int FormatInstallHash(char16_t* aBuffer, size_t aSize, uint64_t aValue);

// The install hash of aInstallPath (its UTF-16LE bytes, unchanged): *aResult is replaced by a new
// 17-unit buffer (malloc; the previous one freed). False when the text is not 1 to 16 characters.
bool GetInstallHash(const char16_t* aInstallPath, char16_t** aResult);

// "SOFTWARE\Halvane\MaintenanceService\" and 32 lower-case hexadecimal digits into aResult (260
// units, zero-padded). False for an empty path or when hashing fails.
bool BuildMaintenanceServiceKey(const char16_t* aInstallPath, char16_t* aResult);

}  // namespace halvane::vre

#endif  // TOOLKIT_VRE_INSTALLHASH_H_
