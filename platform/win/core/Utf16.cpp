// Lossless UTF-16 <-> UTF-8 for names: see Utf16.h for the escape rules.
#include "platform/win/core/Utf16.h"

#include <string.h>

namespace winpal {

namespace {

// Converts between 16-bit Windows text and host bytes in a tolerant and a strict manner. Both
// share the same code point encoders and the same decoder, which let surrogate code points
// through; the callers decide what becomes of them. The tolerant pair never fails and maps
// undecodable bytes to a reserved range of low surrogates, whereas the strict pair stops at the
// first such input. The rest measures, views and copies terminated wide strings for Win32-style
// calls.
bool IsHighSurrogate(uint32_t aUnit) { return aUnit >= 0xD800 && aUnit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t aUnit) { return aUnit >= 0xDC00 && aUnit <= 0xDFFF; }
// Lone low surrogates that stand for one invalid host byte.
bool IsEscapedByte(uint32_t aUnit) { return aUnit >= 0xDC80 && aUnit <= 0xDCFF; }

// Surrogates are not refused: U+D800 is written as ED A0 80. Strict callers must filter them
// first. For an ordinary case, U+00E9 gives C3 A9.
void AppendUtf8(std::string& aOut, uint32_t aCode) {
  if (aCode < 0x80) {
    aOut.push_back(static_cast<char>(aCode));
  } else if (aCode < 0x800) {
    aOut.push_back(static_cast<char>(0xC0 | (aCode >> 6)));
    aOut.push_back(static_cast<char>(0x80 | (aCode & 0x3F)));
  } else if (aCode < 0x10000) {
    aOut.push_back(static_cast<char>(0xE0 | (aCode >> 12)));
    aOut.push_back(static_cast<char>(0x80 | ((aCode >> 6) & 0x3F)));
    aOut.push_back(static_cast<char>(0x80 | (aCode & 0x3F)));
  } else {
    aOut.push_back(static_cast<char>(0xF0 | (aCode >> 18)));
    aOut.push_back(static_cast<char>(0x80 | ((aCode >> 12) & 0x3F)));
    aOut.push_back(static_cast<char>(0x80 | ((aCode >> 6) & 0x3F)));
    aOut.push_back(static_cast<char>(0x80 | (aCode & 0x3F)));
  }
}

void AppendUtf16(std::u16string& aOut, uint32_t aCode) {
  if (aCode < 0x10000) {
    aOut.push_back(static_cast<char16_t>(aCode));
  } else {
    // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00. Codes above
    // 0x10FFFF would not fit this split; DecodeOne refuses them.
    aCode -= 0x10000;
    aOut.push_back(static_cast<char16_t>(0xD800 | (aCode >> 10)));
    aOut.push_back(static_cast<char16_t>(0xDC00 | (aCode & 0x3FF)));
  }
}

// Decodes one sequence at aPos in generalised UTF-8 (surrogate code points allowed). Returns its
// length, 0 when the byte at aPos does not start a well-formed shortest-form sequence.
size_t DecodeOne(std::string_view aBytes, size_t aPos, uint32_t& aCode) {
  const auto* p = reinterpret_cast<const unsigned char*>(aBytes.data()) + aPos;
  size_t left = aBytes.size() - aPos;
  // Read without a length check, so aPos must lie inside aBytes.
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    aCode = b0;
    return 1;
  }
  size_t len;
  // The smallest code point that needs this length, used below to refuse overlong forms.
  uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, aCode = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, aCode = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, aCode = b0 & 0x07;
  } else {
    // A continuation byte (80 to BF) or a byte from F8 up cannot start a sequence.
    return 0;
  }
  if (left < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    aCode = (aCode << 6) | (p[i] & 0x3F);
  }
  // C0 80 decodes to 0, below the two-byte minimum of 0x80, and F4 90 80 80 to 0x110000; both are
  // refused. aCode has been written by then, so it counts only when the result is not 0.
  if (aCode < min || aCode > 0x10FFFF) return 0;
  return len;
}

}  // namespace

std::string Utf16ToHost(std::u16string_view aText) {
  std::string out;
  out.reserve(aText.size());
  for (size_t i = 0; i < aText.size(); ++i) {
    uint32_t unit = aText[i];
    // Pairs are tested first, so a low half in the escape range is not taken for a byte: D83D DC80
    // is U+1F480.
    if (IsHighSurrogate(unit) && i + 1 < aText.size() && IsLowSurrogate(aText[i + 1])) {
      uint32_t code = 0x10000 + ((unit - 0xD800) << 10) + (aText[i + 1] - 0xDC00);
      AppendUtf8(out, code);
      ++i;
    } else if (IsEscapedByte(unit)) {
      out.push_back(static_cast<char>(unit - 0xDC00));
    } else {
      AppendUtf8(out, unit);  // lone surrogates take their three-byte form
    }
  }
  return out;
}

std::u16string HostToUtf16(std::string_view aBytes) {
  std::u16string out;
  out.reserve(aBytes.size());
  size_t i = 0;
  while (i < aBytes.size()) {
    uint32_t code;
    size_t len = DecodeOne(aBytes, i, code);
    bool escape = len == 0;
    if (!escape && code >= 0xD800 && code <= 0xDFFF) {
      // An encoded surrogate comes back as itself only if the way back writes it the same way:
      // not one that stands for an escaped byte, and not a high one that would pair with a
      // following low one.
      if (IsEscapedByte(code)) {
        // U+DC80 arrives as ED B2 80. Kept as one unit it would go back as the single byte 80, so
        // its three bytes are escaped one by one as DCED DCB2 DC80.
        escape = true;
      } else if (IsHighSurrogate(code)) {
        uint32_t next;
        size_t nextLen = i + len < aBytes.size() ? DecodeOne(aBytes, i + len, next) : 0;
        if (nextLen && IsLowSurrogate(next) && !IsEscapedByte(next)) escape = true;
      }
    }
    if (escape) {
      // Only one byte is consumed, so decoding resumes right after it: FF 41 gives DCFF 0041.
      // ASCII bytes always decode, so the unit lies between DC80 and DCFF.
      out.push_back(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(aBytes[i])));
      ++i;
      continue;
    }
    AppendUtf16(out, code);
    i += len;
  }
  return out;
}

bool Utf16ToUtf8Strict(std::u16string_view aText, std::string& aOut) {
  aOut.clear();
  for (size_t i = 0; i < aText.size(); ++i) {
    uint32_t unit = aText[i];
    if (IsHighSurrogate(unit)) {
      if (i + 1 >= aText.size() || !IsLowSurrogate(aText[i + 1])) return false;
      AppendUtf8(aOut, 0x10000 + ((unit - 0xD800) << 10) + (aText[i + 1] - 0xDC00));
      ++i;
    } else if (IsLowSurrogate(unit)) {
      return false;
    } else {
      AppendUtf8(aOut, unit);
    }
  }
  return true;
}

bool Utf8ToUtf16Strict(std::string_view aBytes, std::u16string& aOut) {
  aOut.clear();
  size_t i = 0;
  while (i < aBytes.size()) {
    uint32_t code;
    size_t len = DecodeOne(aBytes, i, code);
    // DecodeOne accepts encoded surrogates, so they have to be refused here.
    if (len == 0 || (code >= 0xD800 && code <= 0xDFFF)) return false;
    AppendUtf16(aOut, code);
    i += len;
  }
  return true;
}

size_t WideLength(const WCHAR* aText) {
  if (!aText) return 0;
  size_t n = 0;
  while (aText[n]) ++n;
  return n;
}

std::u16string_view WideView(const WCHAR* aText) {
  // The view points into the caller's text and is valid only as long as that is.
  return aText ? std::u16string_view(aText, WideLength(aText)) : std::u16string_view();
}

DWORD CopyToWideBuffer(std::u16string_view aText, WCHAR* aBuffer, DWORD aCapacity) {
  // One unit more for the terminator must still fit a DWORD; a length of 0xFFFFFFFF would wrap to
  // 0.
  if (aText.size() >= 0xFFFFFFFFu) return 0;
  DWORD needed = static_cast<DWORD>(aText.size()) + 1;
  // For "abc" needed is 4: a capacity of 3 returns 4 with nothing copied, and a capacity of 4
  // copies and returns 3.
  if (!aBuffer || aCapacity < needed) return needed;
  memcpy(aBuffer, aText.data(), aText.size() * sizeof(WCHAR));
  aBuffer[aText.size()] = 0;
  return needed - 1;
}

}  // namespace winpal
