// Byte ⇄ UTF-16 converters of the supported code pages.

#include "platform/win/posix/CodePageTables.h"

namespace winpal::detail {

namespace {

// Converts between bytes in one of four code pages and UTF-16. DecodeCodePage and EncodeCodePage
// are the entry points: they clear the output, hand UTF-8 to its own routine and map the
// single-byte pages directly or through k1252High. A strict call returns false at the first
// invalid input and leaves the part converted so far in the output, so the result must be checked
// before the text is used. No state is kept between calls, so a sequence split over two calls is
// not joined.
constexpr char16_t kReplacement = 0xFFFD;

// Windows-1252 0x80..0x9F; the five bytes Windows leaves undefined map to the C1 controls of
// the same number, as MultiByteToWideChar does.
constexpr char16_t k1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void AppendCodePoint(std::u16string* aOut, uint32_t aCodePoint) {
  if (aCodePoint < 0x10000) {
    aOut->push_back(char16_t(aCodePoint));
  } else {
    // Taking off 0x10000 leaves 20 bits, ten for each surrogate. U+1F600 leaves 0xF600, whose
    // upper bits 0x3D give 0xD83D and lower bits 0x200 give 0xDE00.
    aCodePoint -= 0x10000;
    aOut->push_back(char16_t(0xD800 | (aCodePoint >> 10)));
    aOut->push_back(char16_t(0xDC00 | (aCodePoint & 0x3FF)));
  }
}

bool DecodeUtf8(std::string_view aBytes, bool aStrict, std::u16string* aOut) {
  size_t i = 0;
  while (i < aBytes.size()) {
    uint8_t lead = uint8_t(aBytes[i]);
    if (lead < 0x80) {
      aOut->push_back(lead);
      ++i;
      continue;
    }
    // The number of continuation bytes the lead asks for; the lead itself is not counted.
    size_t need;
    uint32_t cp;
    uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they end in the last branch
    // together with stray continuation bytes and leads above 0xF4.
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      cp = lead & 0x0F;
      if (lead == 0xE0) lo = 0xA0;  // overlong
      if (lead == 0xED) hi = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      cp = lead & 0x07;
      if (lead == 0xF0) lo = 0x90;  // overlong
      if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      if (aStrict) return false;
      aOut->push_back(kReplacement);
      ++i;
      continue;
    }
    size_t used = 1;
    bool valid = true;
    for (; used <= need; ++used) {
      // Input that ends inside a sequence stops here with used equal to the bytes present, so the
      // skip below lands exactly on the end.
      if (i + used >= aBytes.size()) {
        valid = false;
        break;
      }
      uint8_t byte = uint8_t(aBytes[i + used]);
      // Only the second byte has narrowed bounds. They rule out overlong forms, surrogates and
      // values above U+10FFFF early, so cp needs no range check afterwards.
      uint8_t low = used == 1 ? lo : 0x80, high = used == 1 ? hi : 0xBF;
      if (byte < low || byte > high) {
        valid = false;
        break;
      }
      cp = cp << 6 | (byte & 0x3F);
    }
    if (!valid) {
      // The lead and the continuation bytes that fitted form one ill-formed subsequence.
      if (aStrict) return false;
      aOut->push_back(kReplacement);
      // The byte that did not fit is not skipped. In E2 82 41 the loop stops with used at 2, one
      // U+FFFD is written, and 0x41 is then decoded as "A". As used is at least 1, the outer loop
      // moves on.
      i += used;
      continue;
    }
    AppendCodePoint(aOut, cp);
    i += need + 1;
  }
  return true;
}

bool EncodeUtf8(std::u16string_view aText, std::string_view aDefault, bool aStrict,
                std::string* aOut, bool* aUsedDefault) {
  for (size_t i = 0; i < aText.size(); ++i) {
    uint32_t cp = aText[i];
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      // The length test must come before aText[i + 1] is read, as a high surrogate may be the last
      // unit.
      if (cp <= 0xDBFF && i + 1 < aText.size() && aText[i + 1] >= 0xDC00 &&
          aText[i + 1] <= 0xDFFF) {
        // Reverses AppendCodePoint: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (aText[i + 1] - 0xDC00);
        ++i;
      } else {
        if (aStrict) return false;
        if (aUsedDefault) *aUsedDefault = true;
        if (aDefault.empty()) {
          aOut->append("\xEF\xBF\xBD");
        } else {
          aOut->append(aDefault);
        }
        continue;
      }
    }
    if (cp < 0x80) {
      aOut->push_back(char(cp));
    } else if (cp < 0x800) {
      // U+00E9 becomes C3 A9: its upper bits 3 go into the lead, its low six bits 0x29 into the
      // continuation byte.
      aOut->push_back(char(0xC0 | (cp >> 6)));
      aOut->push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      aOut->push_back(char(0xE0 | (cp >> 12)));
      aOut->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      aOut->push_back(char(0x80 | (cp & 0x3F)));
    } else {
      aOut->push_back(char(0xF0 | (cp >> 18)));
      aOut->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      aOut->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      aOut->push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return true;
}

// The byte of aUnit in a single-byte page, or -1 when the page has none.
int SingleByteOf(CodePage aPage, char16_t aUnit) {
  switch (aPage) {
    case CodePage::Ascii:
      return aUnit < 0x80 ? int(aUnit) : -1;
    case CodePage::Latin1:
      return aUnit < 0x100 ? int(aUnit) : -1;
    case CodePage::Windows1252:
      // Units 0x80 to 0x9F must not pass straight through, because the table gives most of those
      // bytes another meaning. U+20AC is found at index 0 and becomes 0x80, while U+0080 is in no
      // entry and yields -1.
      if (aUnit < 0x80 || (aUnit >= 0xA0 && aUnit < 0x100)) return int(aUnit);
      for (int i = 0; i < 32; ++i) {
        if (k1252High[i] == aUnit) return 0x80 + i;
      }
      return -1;
    case CodePage::Utf8:
      break;
  }
  return -1;
}

}  // namespace

bool IsKnownCodePage(uint32_t aNumber) {
  // The enum has a fixed underlying type, so casting an arbitrary 32-bit number to it is well
  // defined; an unlisted number matches no case.
  switch (CodePage(aNumber)) {
    case CodePage::Utf8:
    case CodePage::Windows1252:
    case CodePage::Latin1:
    case CodePage::Ascii:
      return true;
  }
  return false;
}

bool DecodeCodePage(CodePage aPage, std::string_view aBytes, bool aStrict, std::u16string* aOut) {
  aOut->clear();
  if (aPage == CodePage::Utf8) return DecodeUtf8(aBytes, aStrict, aOut);
  aOut->reserve(aBytes.size());
  for (char c : aBytes) {
    uint8_t byte = uint8_t(c);
    if (byte >= 0x80 && aPage == CodePage::Ascii) {
      if (aStrict) return false;
      aOut->push_back(kReplacement);
    } else if (byte >= 0x80 && byte < 0xA0 && aPage == CodePage::Windows1252) {
      aOut->push_back(k1252High[byte - 0x80]);
    } else {
      // ASCII, Latin-1 and the rest of Windows-1252 have byte values equal to their code points.
      aOut->push_back(byte);
    }
  }
  return true;
}

bool EncodeCodePage(CodePage aPage, std::u16string_view aText, std::string_view aDefault,
                    bool aStrict, std::string* aOut, bool* aUsedDefault) {
  aOut->clear();
  // Reset before the pages part ways, since the code below only ever sets the flag to true.
  if (aUsedDefault) *aUsedDefault = false;
  if (aPage == CodePage::Utf8) return EncodeUtf8(aText, aDefault, aStrict, aOut, aUsedDefault);
  // A single-byte page writes one byte per character, so only the first byte of aDefault counts
  // here, whereas EncodeUtf8 appends all of it.
  char fallback = aDefault.empty() ? '?' : aDefault[0];
  for (size_t i = 0; i < aText.size(); ++i) {
    int byte = SingleByteOf(aPage, aText[i]);
    if (byte >= 0) {
      aOut->push_back(char(byte));
      continue;
    }
    if (aStrict) return false;
    // Skips the low half of a pair so that the whole character yields one fallback byte instead of
    // two.
    if (aText[i] >= 0xD800 && aText[i] <= 0xDBFF && i + 1 < aText.size() &&
        aText[i + 1] >= 0xDC00 && aText[i + 1] <= 0xDFFF) {
      ++i;
    }
    aOut->push_back(fallback);
    if (aUsedDefault) *aUsedDefault = true;
  }
  return true;
}

}  // namespace winpal::detail
