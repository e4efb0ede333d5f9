// Arbitrary Latin-1 or two-byte script strings (lone surrogates included) to UTF-8: the result is
// valid UTF-8 and equals what the string library's converter makes of the same characters.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "js/kelbridge/ScriptStringView.h"
#include "js/kelbridge/tests/ScriptStringTestSupport.h"
#include "kelcom/strings/bqEncoding.h"

namespace {

// Checks the text on its own, without the library under test. The lead byte gives the number of
// continuation bytes, the smallest code point allowed for that length and the first payload bits;
// a stray continuation byte matches no lead pattern and fails.
bool IsValidUtf8(const unsigned char* aText, size_t aLength) {
  size_t i = 0;
  while (i < aLength) {
    const unsigned char lead = aText[i];
    size_t extra;
    uint32_t min;
    uint32_t cp;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = lead & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the last byte of the sequence, so it has to lie inside the text.
    if (i + extra >= aLength) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((aText[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (aText[i + k] & 0x3F);
    }
    // Rejects overlong forms, such as C0 80 with value 0 below 0x80, values past the last code
    // point, and encoded surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize == 0) return 0;
  // The first byte only picks the character width; the rest are the characters.
  const bool latin1 = aData[0] & 1;
  ++aData;
  --aSize;
  kbr::testing::TestContext cx;
  bqCString expected;
  // Old contents make a result that was appended rather than assigned differ from the expected
  // one.
  bqCString dest("previous");
  if (latin1) {
    std::vector<Latin1Char> chars(aData, aData + aSize);
    chars.push_back(0);
    kbr::testing::TestStringCell cell(JSString::kLatin1CharsBit, chars.data(), uint32_t(aSize));
    if (!kbr::AssignJSStringToUTF8(
            kbr::LinearJSStringView(cell.String(), kbr::testing::TestContext::Report, &cx), dest)) {
      __builtin_trap();
    }
    // This converter reports a failure as true.
    if (AppendLatin1AsUtf8Impl(expected, reinterpret_cast<const char*>(chars.data()), aSize, 0)) {
      __builtin_trap();
    }
  } else {
    // An odd last byte is dropped: 7 bytes give 3 units.
    std::vector<char16_t> chars(aSize / 2);
    if (!chars.empty()) memcpy(chars.data(), aData, chars.size() * 2);
    kbr::testing::TestStringCell cell(0, chars.data(), uint32_t(chars.size()));
    if (!kbr::AssignJSStringToUTF8(
            kbr::LinearJSStringView(cell.String(), kbr::testing::TestContext::Report, &cx), dest)) {
      __builtin_trap();
    }
    if (!AppendUtf16AsUtf8(expected, chars.data(), chars.size(), 0)) __builtin_trap();
  }
  if (!IsValidUtf8(reinterpret_cast<const unsigned char*>(dest.Data()), dest.Length()) ||
      dest.Length() != expected.Length() ||
      (dest.Length() && memcmp(dest.Data(), expected.Data(), dest.Length()) != 0)) {
    __builtin_trap();
  }
  return 0;
}
