// Arbitrary bytes as a PE image, an NT path and a handler command line: the readers stay within
// their input.
#include <stddef.h>
#include <stdint.h>

#include "kelcom/io/ShellLaunch.h"
#include "kelcom/io/WinFileUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const uint32_t architecture = halvane::GetFileArchitectureOfBytes(aData, aSize);
  if (architecture != 0 && architecture != 1 && architecture != 2 && architecture != 16 &&
      architecture != 32) {
    __builtin_trap();
  }
  bqString path;
  for (size_t i = 0; i + 1 < aSize; i += 2) {
    const char16_t unit = char16_t(aData[i] | aData[i + 1] << 8);
    path.AppendChars(&unit, 1);
  }
  bqString dos;
  (void)halvane::NtPathToDosPath(path, dos);  // either answer is fine; it must not overrun
  bqString commandLine(path);
  (void)halvane::ReduceHandlerCommandLine(commandLine);  // the same
  return 0;
}
