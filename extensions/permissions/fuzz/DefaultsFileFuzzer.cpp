// The defaults-file parser over arbitrary bytes, fed in uneven chunks so that lines and CR LF
// pairs fall across chunk ends; the lines must be the same as with one chunk.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "extensions/permissions/PermissionDefaults.h"
#include "extensions/permissions/fuzz/PermissionFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  InitPermissionFuzzing();
  if (aSize < 1) return 0;
  const size_t step = 1 + aData[0] % 13;
  const std::string_view text(reinterpret_cast<const char*>(aData + 1), aSize - 1);
  using halvane::permissions::DefaultPermission;
  std::vector<DefaultPermission> whole, chunked;
  std::vector<std::string> wholeLines, chunkedLines;
  halvane::permissions::DefaultsLineSplitter one([&](std::string_view aLine) {
    wholeLines.emplace_back(aLine);
    halvane::permissions::ParseDefaultsLine(aLine, whole);
  });
  one.Feed(text);
  one.Finish();
  halvane::permissions::DefaultsLineSplitter many([&](std::string_view aLine) {
    chunkedLines.emplace_back(aLine);
    halvane::permissions::ParseDefaultsLine(aLine, chunked);
  });
  for (size_t i = 0; i < text.size(); i += step) many.Feed(text.substr(i, step));
  many.Finish();
  if (wholeLines != chunkedLines || whole != chunked) __builtin_trap();
  return 0;
}
