// Windows file utilities: turning an NT device path into a drive-letter or UNC path, and the
// processor architecture of an executable from its PE header. No shared state; any thread.
#ifndef KELCOM_IO_WINFILEUTILS_H_
#define KELCOM_IO_WINFILEUTILS_H_

#include <stdint.h>

#include "kelcom/strings/bqString.h"

namespace halvane {

// "\??\C:\x" → "C:\x"; "\Device\HarddiskVolume4\x" → "D:\x" (long form) when that is drive D;
// "\Device\Mup\srv\share" and "\Device\LanmanRedirector\srv\share" → "\\srv\share". False when
// nothing matches; aDosPath is emptied first.
bool NtPathToDosPath(const bqAString& aNtPath, bqAString& aDosPath);

enum FileArchitecture : uint32_t {
  kArchitectureUnknown = 0,
  kArchitectureX86 = 1,
  kArchitectureX64 = 2,
  kArchitectureArm = 16,
  kArchitectureArm64 = 32,
};

// The machine of the PE header the DOS header points at; 0 when the file cannot be read or the
// machine is none of the known ones. The MZ and PE signatures are not checked.
uint32_t GetFileArchitecture(const char16_t* aPath);
// The same over bytes in memory (the file's content).
uint32_t GetFileArchitectureOfBytes(const uint8_t* aData, size_t aLength);

}  // namespace halvane

#endif  // KELCOM_IO_WINFILEUTILS_H_
