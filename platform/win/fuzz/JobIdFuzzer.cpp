// Feeds arbitrary 16-bit text to the GUID parser that job IDs go through, and checks that what
// it accepts prints back as the same ID.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "platform/win/ole32.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  std::u16string text(aSize / 2, u'\0');
  memcpy(text.data(), aData, text.size() * 2);
  CLSID id;
  if (FAILED(CLSIDFromString(text.c_str(), &id))) return 0;
  char16_t printed[40];
  if (StringFromGUID2(id, printed, 40) != 39) __builtin_trap();
  CLSID again;
  if (FAILED(CLSIDFromString(printed, &again)) || memcmp(&id, &again, sizeof(id)) != 0) {
    __builtin_trap();
  }
  return 0;
}
