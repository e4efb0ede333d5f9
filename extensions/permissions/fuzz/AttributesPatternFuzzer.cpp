// The origin-attributes pattern JSON of removePermissionsWithAttributes: malformed text is
// refused, never a crash.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "extensions/permissions/bqIPrincipal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  std::u16string text;
  for (size_t i = 0; i + 1 < aSize; i += 2) text += char16_t(aData[i] | (aData[i + 1] << 8));
  halvane::permissions::OriginAttributesPattern pattern;
  if (pattern.InitFromJSON(text)) (void)pattern.Matches(halvane::permissions::OriginAttributes());
  return 0;
}
