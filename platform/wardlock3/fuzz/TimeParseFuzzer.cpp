// Arbitrary text into the date parser: a date it accepts formats in GMT and parses back to the
// same time.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "platform/wardlock3/kerntime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const std::string text(reinterpret_cast<const char*>(aData), aSize);
  KTTime time = 0;
  if (KT_ParseTimeString(text.c_str(), 1, &time) != KT_SUCCESS) {
    return 0;
  }
  KTExplodedTime exploded;
  KT_ExplodeTime(time, KT_GMTParameters, &exploded);
  char formatted[64];
  if (!KT_FormatTimeUSEnglish(formatted, sizeof(formatted), "%a, %d %b %Y %H:%M:%S GMT",
                              &exploded)) {
    abort();
  }
  KTTime again = 0;
  if (KT_ParseTimeString(formatted, 1, &again) != KT_SUCCESS || again != time) {
    abort();
  }
  return 0;
}
