#include "kelcom/io/LocalFileUtils.h"

#include "kelcom/strings/bqEncoding.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::io::detail {

bool EqualsIgnoringAsciiCase(std::u16string_view aA, std::u16string_view aB) {
  if (aA.size() != aB.size()) {
    return false;
  }
  for (size_t i = 0; i < aA.size(); ++i) {
    if (AsciiLower(aA[i]) != AsciiLower(aB[i])) {
      return false;
    }
  }
  return true;
}

void Utf16ToUtf8(const bqAString& aSrc, bqACString& aDest) {
  if (!AppendUtf16AsUtf8(aDest, aSrc.Data(), aSrc.Length(), 0)) {
    HLV_CRASH("Out of memory converting a path to UTF-8");
  }
}

void Utf8ToUtf16(const bqACString& aSrc, bqAString& aDest) {
  if (!AppendUtf8AsUtf16(aDest, aSrc.Data(), aSrc.Length(), 0)) {
    HLV_CRASH("Out of memory converting a path from UTF-8");
  }
}

bool IsValidUtf8(const bqACString& aSrc) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(aSrc.Data());
  const size_t n = aSrc.Length();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    size_t extra;
    uint32_t min;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= n) {
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace halvane::io::detail
