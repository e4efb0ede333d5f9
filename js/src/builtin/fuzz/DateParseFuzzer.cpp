// Feeds arbitrary bytes to the Date string parser. The first byte picks the width: even bytes
// parse the rest as 8-bit text, odd bytes as 16-bit text (pairs of bytes, little-endian). The
// text sits in a heap block of exactly its length, so any read past the end is caught. Any
// valid result must parse back from its toISOString text to the same time value.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>

#include "js/src/builtin/Date.h"
#include "platform/hlvglue/Assertions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize == 0) return 0;
  bool wide = aData[0] & 1;
  const uint8_t* text = aData + 1;
  size_t length = aSize - 1;
  double t;
  if (wide) {
    size_t count = length / 2;
    std::unique_ptr<char16_t[]> chars(new char16_t[count ? count : 1]);
    for (size_t i = 0; i < count; ++i) {
      chars[i] = char16_t(text[2 * i] | (text[2 * i + 1] << 8));
    }
    t = js::ParseDateChars(chars.get(), count);
  } else {
    std::unique_ptr<unsigned char[]> chars(new unsigned char[length ? length : 1]);
    memcpy(chars.get(), text, length);
    t = js::ParseDateChars(chars.get(), length);
  }
  if (t != t) return 0;
  HLV_RELEASE_ASSERT(t >= -8.64e15 && t <= 8.64e15 && t == double(int64_t(t)));
  char iso[js::kIsoStringSize];
  size_t isoLength = js::FormatIsoString(t, iso, sizeof iso);
  double again = js::ParseDateChars(reinterpret_cast<const unsigned char*>(iso), isoLength);
  if (again != t) {
    fprintf(stderr, "%s parses to %.17g, not %.17g\n", iso, again, t);
    HLV_CRASH("toISOString text does not parse back");
  }
  return 0;
}
