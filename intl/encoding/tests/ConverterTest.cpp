// The converters against the standard's indexes and decoder rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "intl/encoding/Encoding.h"

using namespace halvane::encoding;

namespace {

// EXPECT_NE records the failure and carries on, so an unknown label still hands null to the
// caller.
const Encoding* Named(const char* aLabel) {
  const Encoding* encoding = Encoding::ForLabel(aLabel);
  EXPECT_NE(encoding, nullptr) << aLabel;
  return encoding;
}

// Decodes aBytes in pieces cut at aCuts (offsets), with an output buffer of aRoom units per call.
std::u16string Decode(const Encoding* aEncoding, const std::string& aBytes,
                      const std::vector<size_t>& aCuts = {}, size_t aRoom = 1024,
                      Decoder::BomHandling aBom = Decoder::BomHandling::None) {
  Decoder decoder(aEncoding, aBom);
  std::u16string out;
  std::vector<char16_t> buffer(aRoom);
  size_t start = 0;
  // The cuts must ascend and lie strictly inside the input. The end is appended as the final
  // piece, so empty input still gets one call, with last set, that flushes the decoder.
  std::vector<size_t> ends = aCuts;
  ends.push_back(aBytes.size());
  for (size_t end : ends) {
    // The last piece is recognised by its end offset. A cut equal to the size would make two
    // pieces count as last and flush the decoder twice.
    bool last = end == aBytes.size();
    std::span<const uint8_t> src(reinterpret_cast<const uint8_t*>(aBytes.data()) + start,
                                 end - start);
    for (;;) {
      // Each call writes from the start of the buffer, and what it wrote is appended before the
      // next. Unread bytes are offered again after OutputFull, while a sequence cut between pieces
      // is carried by the decoder itself.
      DecodeResult r = decoder.DecodeToUtf16(src, buffer, last);
      out.append(buffer.data(), r.mWritten);
      src = src.subspan(r.mRead);
      if (r.mResult == CoderResult::InputEmpty) break;
      EXPECT_EQ(r.mResult, CoderResult::OutputFull);
    }
    start = end;
  }
  return out;
}

std::string Encode(const Encoding* aEncoding, const std::u16string& aText, size_t aRoom = 1024,
                   bool* aHadReplacements = nullptr) {
  // One encoder serves the whole text, because a stateful encoding such as ISO-2022-JP must
  // remember between calls which character set it last switched to.
  std::unique_ptr<Encoder> encoder = aEncoding->NewEncoder();
  std::string out;
  std::vector<char> buffer(aRoom);
  std::span<const char16_t> src(aText.data(), aText.size());
  bool had = false;
  for (;;) {
    EncodeResult r = encoder->EncodeFromUtf16(src, buffer, true);
    out.append(buffer.data(), r.mWritten);
    src = src.subspan(r.mRead);
    // Each call reports only its own replacements, so the flag is gathered over all calls; a
    // reference written before the buffer filled up would otherwise be forgotten.
    had |= r.mHadReplacements;
    if (r.mResult == CoderResult::InputEmpty) break;
    EXPECT_EQ(r.mResult, CoderResult::OutputFull);
  }
  if (aHadReplacements) *aHadReplacements = had;
  return out;
}

std::u16string FromCodePoints(std::initializer_list<char32_t> aCodePoints) {
  std::u16string out;
  for (char32_t c : aCodePoints) {
    if (c >= 0x10000) {
      // Splits an astral code point into a surrogate pair. For U+1F600 the difference is 0xF600:
      // its upper bits are 0x3D and its low ten bits 0x200, which gives D83D DE00.
      out += char16_t(0xD800 + ((c - 0x10000) >> 10));
      out += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += char16_t(c);
    }
  }
  return out;
}

std::u16string FromCodePoint(char32_t aCodePoint) { return FromCodePoints({aCodePoint}); }

// pointer -> code point, read straight from the index file.
std::map<uint32_t, char32_t> ReadIndex(const std::string& aName) {
  std::ifstream file(std::string(VORNIX_ENCODING_DATA_DIR) + "/index-" + aName + ".txt");
  EXPECT_TRUE(file) << aName;
  std::map<uint32_t, char32_t> index;
  std::string line;
  while (std::getline(file, line)) {
    // Blank lines and lines starting with a number sign carry no entry; parsing them would make
    // stoul throw on an empty or non-numeric field.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    uint32_t pointer;
    std::string codePoint;
    // Takes the first two fields, a decimal pointer and a hexadecimal code point, and ignores the
    // rest of the line. stoul with base 16 accepts a leading 0x.
    fields >> pointer >> codePoint;
    index[pointer] = char32_t(std::stoul(codePoint, nullptr, 16));
  }
  return index;
}

// The first pointer of each code point, skipping excluded pointers; the last one for aLast.
std::map<char32_t, uint32_t> IndexPointers(const std::map<uint32_t, char32_t>& aIndex,
                                           bool (*aExcluded)(uint32_t) = nullptr,
                                           std::vector<char32_t> aLast = {}) {
  std::map<char32_t, uint32_t> pointers;
  for (const auto& [pointer, codePoint] : aIndex) {
    if (aExcluded && aExcluded(pointer)) continue;
    bool last = std::find(aLast.begin(), aLast.end(), codePoint) != aLast.end();
    // The map is walked in ascending pointer order, so the first hit is the lowest pointer. For
    // the code points in aLast every later hit overwrites it, which leaves the highest.
    if (!pointers.count(codePoint) || last) pointers[codePoint] = pointer;
  }
  return pointers;
}

// Builds byte strings by count, so zero bytes survive: B({0x41, 0x00}) has two bytes, where a
// literal converted through a char pointer would end at the zero.
std::string B(std::initializer_list<int> aBytes) {
  std::string out;
  for (int b : aBytes) out += char(b);
  return out;
}

TEST(Labels, GetAnEncoding) {
  struct Row {
    const char* label;
    const char* name;  // null: unknown
  } rows[] = {
      {"utf-8", "UTF-8"},
      {"  UTF8\t\n", "UTF-8"},
      {"\fLatin1\r", "windows-1252"},
      {"ascii", "windows-1252"},
      {"ISO-8859-1", "windows-1252"},
      {"sjis", "Shift_JIS"},
      {"gb2312", "GBK"},
      {"x-gbk", "GBK"},
      {"csiso2022kr", "replacement"},
      {"unicodefffe", "UTF-16BE"},
      {"utf-16", "UTF-16LE"},
      {"logical", "ISO-8859-8-I"},
      {"utf-8\v", nullptr},  // vertical tab is not ASCII white space
      {"utf 8", nullptr},
      {"", nullptr},
      {"x-user-defined", "x-user-defined"},
  };
  for (const Row& row : rows) {
    const Encoding* encoding = Encoding::ForLabel(row.label);
    if (!row.name) {
      EXPECT_EQ(encoding, nullptr) << row.label;
      continue;
    }
    // An ASSERT rather than an EXPECT, because the next line dereferences the encoding.
    ASSERT_NE(encoding, nullptr) << row.label;
    EXPECT_EQ(encoding->Name(), row.name) << row.label;
  }
  EXPECT_EQ(Encoding::ForLabelNoReplacement("iso-2022-kr"), nullptr);
  EXPECT_EQ(Encoding::ForLabelNoReplacement("koi8-r"), KOI8_R_ENCODING);
  // UTF-16BE and the replacement encoding can be decoded from but not encoded to, so both answer
  // UTF-8 here.
  EXPECT_EQ(Encoding::ForLabel("UTF-16BE")->OutputEncoding(), UTF_8_ENCODING);
  EXPECT_EQ(Encoding::ForLabel("iso-2022-kr")->OutputEncoding(), UTF_8_ENCODING);
  // In ISO-2022-JP bytes below 0x80 change meaning after an escape: 24 22 can be U+3042 instead of
  // two ASCII characters. Shift_JIS counts as compatible although its trail bytes may fall in the
  // ASCII range.
  EXPECT_FALSE(ISO_2022_JP_ENCODING->IsAsciiCompatible());
  EXPECT_TRUE(SHIFT_JIS_ENCODING->IsAsciiCompatible());
}

// Every single-byte index both ways; bytes without a code point are errors.
TEST(Indexes, SingleByte) {
  // Walks the ids instead of a list of names, so a single-byte encoding added to the tables is
  // covered as soon as its index file is there.
  for (size_t id = 0; id < tables::kEncodingCount; id++) {
    const Encoding* encoding = Encoding::ForId(EncodingId(id));
    if (!encoding->IsSingleByte()) continue;
    std::string name(encoding->Name());
    for (char& c : name) c = char(tolower(c));
    // ISO-8859-8-I maps bytes exactly as ISO-8859-8 does, and the standard has one index for both.
    if (name == "iso-8859-8-i") name = "iso-8859-8";
    std::map<uint32_t, char32_t> index = ReadIndex(name);
    std::map<char32_t, uint32_t> pointers = IndexPointers(index);
    for (int b = 0; b < 256; b++) {
      std::u16string decoded = Decode(encoding, std::string(1, char(b)));
      // The index covers the upper half only, so byte 0x85 is looked up as pointer 5. count is
      // asked first because operator[] would insert a zero code point for an unmapped byte.
      char32_t expected = b < 0x80 ? b : index.count(b - 0x80) ? index[b - 0x80] : 0xFFFD;
      ASSERT_EQ(decoded, FromCodePoint(expected)) << name << " byte " << b;
      if (expected != 0xFFFD) {
        // The expected byte is derived from the code point and not taken from b: if two bytes
        // share a code point, the encoder has to pick the lower one.
        uint32_t pointer = b < 0x80 ? b : pointers[expected] + 0x80;
        EXPECT_EQ(Encode(encoding, decoded), std::string(1, char(pointer))) << name << " " << b;
      }
    }
  }
}

// Ties one index to one encoding. The bytes function turns a pointer into decoder input and also
// gives the encoder's expected output, so both directions rest on the same arithmetic. A null
// encodeAs limits the row to decoding.
struct MultiByteCase {
  const char* encoding;
  const char* index;
  std::string (*bytes)(uint32_t pointer);  // empty: the decoder cannot reach the pointer
  bool (*excluded)(uint32_t pointer);      // pointers the encoder does not use
  // Code points for which the encoder takes the highest pointer instead of the lowest.
  std::vector<char32_t> lastPointer;
  char32_t (*encodeAs)(char32_t codePoint);  // the encoder's own substitutions
};

// Each lead byte covers 157 trails, in the two runs 0x40 to 0x7E and 0xA1 to 0xFE. Pointer 1133 is
// 7 * 157 + 34, which gives 88 62; pointer 1164 has trail 65, past the first run, and gives 88 A3.
std::string Big5Bytes(uint32_t p) {
  uint8_t trail = p % 157;
  return B({int(p / 157 + 0x81), trail + (trail < 0x3F ? 0x40 : 0x62)});
}
// Two bytes from 0xA1 to 0xFE address 94 rows of 94 cells. Higher pointers of the jis0208 index
// have no such form and yield an empty string. Pointer 283 is row 3, cell 1, hence A4 A2.
std::string EucJpBytes(uint32_t p) {
  return p < 94 * 94 ? B({int(p / 94 + 0xA1), int(p % 94 + 0xA1)}) : std::string();
}
// The 0x8F prefix selects jis0212; pointer 1410 is row 15, cell 0, and becomes 8F B0 A1.
std::string EucJp0212Bytes(uint32_t p) { return B({0x8F, int(p / 94 + 0xA1), int(p % 94 + 0xA1)}); }
// The pair is wrapped in the escape to jis0208 and the escape back to ASCII. The decoder could do
// without the second, but the encoder ends its text in ASCII, so the same string fits both
// comparisons.
std::string Iso2022JpBytes(uint32_t p) {
  return p < 94 * 94
             ? B({0x1B, 0x24, 0x42, int(p / 94 + 0x21), int(p % 94 + 0x21), 0x1B, 0x28, 0x42})
             : std::string();
}
// Leads jump from 0x9F to 0xE0, around the single-byte half-width katakana, and trails skip 0x7F.
// Pointer 283 has lead 1 and trail 95, which gives 82 A0.
std::string ShiftJisBytes(uint32_t p) {
  uint32_t lead = p / 188, trail = p % 188;
  return B({int(lead + (lead < 0x1F ? 0x81 : 0xC1)), int(trail + (trail < 0x3F ? 0x40 : 0x41))});
}
// Trails run from 0x41 to 0xFE without a gap, 190 to a lead: pointer 0 is 81 41, and pointer 9026,
// 47 * 190 + 96, is B0 A1.
std::string EucKrBytes(uint32_t p) { return B({int(p / 190 + 0x81), int(p % 190 + 0x41)}); }
// The trail skips 0x7F: offset 62 becomes 0x7E and offset 63 becomes 0x80. Pointer 9026, 47 * 190
// + 96, gives B0 A1.
std::string Gb18030Bytes(uint32_t p) {
  uint32_t trail = p % 190;
  return B({int(p / 190 + 0x81), int(trail + (trail < 0x3F ? 0x40 : 0x41))});
}
char32_t Same(char32_t c) { return c; }
// The Japanese encoders write U+2212 as if it were U+FF0D, so the pointer to expect is that of the
// substitute.
char32_t JisSubstitution(char32_t c) { return c == 0x2212 ? 0xFF0D : c; }

// Every pointer of every multi-byte index decodes to its code point, and every code point comes
// back as the pointer its index-pointer rule picks.
TEST(Indexes, MultiByte) {
  // The Big5 row excludes pointers below 32 * 157 = 5024, so no lead under 0xA1 is expected from
  // the encoder. The range excluded for Shift_JIS, 8272 to 8835, is exactly the leads 0xED to
  // 0xEF. EUC-JP has two rows since it decodes from two indexes, and the jis0212 one is not
  // checked for encoding. GBK and gb18030 share an index but differ in the euro sign, handled in
  // the loop below.
  const MultiByteCase cases[] = {
      {"Big5",
       "big5",
       Big5Bytes,
       [](uint32_t p) { return p < (0xA1 - 0x81) * 157; },
       {0x2550, 0x255E, 0x2561, 0x256A, 0x5341, 0x5345},
       Same},
      {"EUC-JP", "jis0208", EucJpBytes, nullptr, {}, JisSubstitution},
      {"EUC-JP", "jis0212", EucJp0212Bytes, nullptr, {}, nullptr},
      {"ISO-2022-JP", "jis0208", Iso2022JpBytes, nullptr, {}, JisSubstitution},
      {"Shift_JIS",
       "jis0208",
       ShiftJisBytes,
       [](uint32_t p) { return p >= 8272 && p <= 8835; },
       {},
       JisSubstitution},
      {"EUC-KR", "euc-kr", EucKrBytes, nullptr, {}, Same},
      {"gb18030", "gb18030", Gb18030Bytes, nullptr, {}, Same},
      {"GBK", "gb18030", Gb18030Bytes, nullptr, {}, Same},
  };
  for (const MultiByteCase& c : cases) {
    const Encoding* encoding = Named(c.encoding);
    std::map<uint32_t, char32_t> index = ReadIndex(c.index);
    std::map<char32_t, uint32_t> pointers = IndexPointers(index, c.excluded, c.lastPointer);
    size_t checked = 0;
    for (const auto& [pointer, codePoint] : index) {
      std::string bytes = c.bytes(pointer);
      // A pointer the decoder cannot reach is neither tested nor counted in checked.
      if (bytes.empty()) continue;
      std::u16string expected = FromCodePoint(codePoint);
      if (encoding == BIG5_ENCODING) {
        // The pointers that stand for a letter with a combining mark.
        if (pointer == 1133) expected = u"\u00CA\u0304";
        if (pointer == 1135) expected = u"\u00CA\u030C";
        if (pointer == 1164) expected = u"\u00EA\u0304";
        if (pointer == 1166) expected = u"\u00EA\u030C";
      }
      ASSERT_EQ(Decode(encoding, bytes), expected) << c.encoding << " pointer " << pointer;
      checked++;
      if (!c.encodeAs) continue;
      char32_t encoded = c.encodeAs(codePoint);
      auto chosen = pointers.find(encoded);
      // The lookup finds nothing when the index holds the character at excluded pointers only; the
      // encoder comparison is then skipped.
      std::string want = chosen == pointers.end() ? std::string() : c.bytes(chosen->second);
      // GBK writes the euro sign as the single byte 0x80, while gb18030 uses the two-byte form
      // from the index.
      if (encoding == GBK_ENCODING && codePoint == 0x20AC) want = B({0x80});
      if (want.empty()) continue;
      ASSERT_EQ(Encode(encoding, FromCodePoint(codePoint)), want)
          << c.encoding << " code point " << std::hex << uint32_t(codePoint);
    }
    // Guards against a pass that tested next to nothing. An index file that could not be read
    // fails here too, since zero is not greater than zero.
    EXPECT_GT(checked, index.size() / 2) << c.encoding;
  }
}

// Every scalar value encodes in gb18030 and decodes back, through the index or the ranges; U+E5E5
// alone is unmappable. The exceptions are the private-use characters that the index gave up for
// their standard characters: the ranges do not cover them, so the standard's ranges pointer for
// them lands on a neighbour's four-byte sequence.
TEST(Indexes, Gb18030EveryScalarValue) {
  std::u16string all;
  for (char32_t c = 0x80; c <= 0x10FFFF; c++) {
    // Surrogates are not scalar values, and U+E5E5 would turn into a reference and shift
    // everything behind it in the comparison; it is tested separately at the end.
    if ((c >= 0xD800 && c <= 0xDFFF) || c == 0xE5E5) continue;
    all += FromCodePoint(c);
  }
  // Starts as true, so the check below can pass only if Encode reported back.
  bool hadReplacements = true;
  std::string bytes = Encode(GB18030_ENCODING, all, 4096, &hadReplacements);
  EXPECT_FALSE(hadReplacements);
  std::u16string back = Decode(GB18030_ENCODING, bytes, {}, 4096);
  // The loop below indexes both strings by the same position, so a difference in length has to end
  // the test here.
  ASSERT_EQ(back.size(), all.size());
  std::vector<uint32_t> differing;
  for (size_t i = 0; i < all.size(); i++) {
    // Mismatches are collected as 16-bit units instead of comparing the strings whole. A wrong
    // astral character would show up as a surrogate, which lies outside the private-use range
    // required below.
    if (all[i] != back[i]) differing.push_back(all[i]);
  }
  EXPECT_LT(differing.size(), 20u);
  for (uint32_t unit : differing) {
    EXPECT_TRUE(unit >= 0xE000 && unit <= 0xF8FF) << std::hex << unit;
  }
  EXPECT_EQ(Encode(GB18030_ENCODING, u"\uE5E5"), "&#58853;");
  // Four-byte sequences count in steps of 1260, 10 and 1 under lead 0x81: 5 * 1260 + 115 * 10 + 7
  // is 7457, the pointer that the decoder table maps back to U+E7C7.
  EXPECT_EQ(Encode(GB18030_ENCODING, u"\uE7C7"), B({0x81, 0x35, 0xF4, 0x37}));
}

// One decoder input with its whole expected text. U+FFFD may appear in expected only where the
// bytes are malformed, because the UTF-8 test derives the expected replacement flag from its
// presence.
struct DecodeCase {
  const char* name;
  const char* encoding;
  std::string bytes;
  std::u16string expected;
};

// The decoders' rules on sequences, errors included; every case is also run cut at every split
// point, one byte at a time, and with room for one unit per call.
const DecodeCase kDecodeCases[] = {
    {"utf8 valid", "UTF-8", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"a\u00E9\u20AC\U0001F600"},
    {"utf8 overlong", "UTF-8", "\xC0\xAF", u"\uFFFD\uFFFD"},
    {"utf8 surrogate", "UTF-8", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"utf8 truncated then ascii", "UTF-8",
     "\xE2\x82"
     "a",
     u"\uFFFDa"},
    {"utf8 truncated at end", "UTF-8", "\xF0\x9F\x98", u"\uFFFD"},
    {"utf8 beyond U+10FFFF", "UTF-8", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"utf16le pair", "UTF-16LE", B({0x3D, 0xD8, 0x00, 0xDE, 0x41, 0x00}), u"\U0001F600A"},
    {"utf16le lone low", "UTF-16LE", B({0x00, 0xDC, 0x41, 0x00}), u"\uFFFDA"},
    {"utf16le lone high then unit", "UTF-16LE", B({0x00, 0xD8, 0x41, 0x00}), u"\uFFFDA"},
    {"utf16le high then high", "UTF-16LE", B({0x00, 0xD8, 0x00, 0xD8, 0x00, 0xDC}),
     u"\uFFFD\U00010000"},
    {"utf16le odd byte", "UTF-16LE", B({0x41, 0x00, 0x42}), u"A\uFFFD"},
    {"utf16le high at end", "UTF-16LE", B({0x00, 0xD8}), u"\uFFFD"},
    {"utf16be", "UTF-16BE", B({0x00, 0x41, 0xD8, 0x3D, 0xDE, 0x00}), u"A\U0001F600"},
    {"gb18030 euro byte", "gb18030", B({0x80}), u"\u20AC"},
    {"gb18030 two-byte", "gb18030", B({0xB0, 0xA1}), u"\u554A"},
    {"gb18030 four-byte first", "gb18030", B({0x81, 0x30, 0x81, 0x30}), u"\u0080"},
    {"gb18030 four-byte astral", "gb18030", B({0x90, 0x30, 0x81, 0x30}), u"\U00010000"},
    {"gb18030 four-byte last", "gb18030", B({0xE3, 0x32, 0x9A, 0x35}), u"\U0010FFFF"},
    {"gb18030 four-byte gap", "gb18030", B({0x84, 0x31, 0xA5, 0x30}), u"\uFFFD"},
    {"gb18030 four-byte beyond", "gb18030", B({0xE3, 0x32, 0x9A, 0x36}), u"\uFFFD"},
    {"gb18030 pointer 7457", "gb18030", B({0x81, 0x35, 0xF4, 0x37}), u"\uE7C7"},
    {"gb18030 bad fourth", "gb18030", B({0x81, 0x30, 0x81, 0x41}), u"\uFFFD0\u4E04"},
    {"gb18030 bad third", "gb18030", B({0x81, 0x30, 0x20}), u"\uFFFD0 "},
    {"gb18030 ascii trail", "gb18030", B({0x81, 0x20}), u"\uFFFD "},
    {"gb18030 lead at end", "gb18030", B({0x81, 0x30, 0x81}), u"\uFFFD"},
    {"gb18030 0xFF", "gb18030", B({0xFF}), u"\uFFFD"},
    {"gbk four-byte", "GBK", B({0x81, 0x30, 0x81, 0x30}), u"\u0080"},
    {"big5 hkscs", "Big5", B({0x87, 0x40}), u"\u43F0"},
    {"big5 two code points", "Big5", B({0x88, 0x62, 0x88, 0x64, 0x88, 0xA3, 0x88, 0xA5}),
     u"\u00CA\u0304\u00CA\u030C\u00EA\u0304\u00EA\u030C"},
    {"big5 astral", "Big5", B({0x87, 0x45}), u"\U00027267"},
    {"big5 ascii trail", "Big5", B({0xA1, 0x30}), u"\uFFFD0"},
    {"big5 bad trail", "Big5", B({0xA1, 0x80}), u"\uFFFD"},
    {"big5 lead at end", "Big5", B({0xA4}), u"\uFFFD"},
    {"big5 0x80", "Big5", B({0x80}), u"\uFFFD"},
    {"eucjp kana", "EUC-JP", B({0x8E, 0xA1}), u"\uFF61"},
    {"eucjp jis0208", "EUC-JP", B({0xA4, 0xA2}), u"\u3042"},
    {"eucjp jis0212", "EUC-JP", B({0x8F, 0xB0, 0xA1}), u"\u4E02"},
    {"eucjp 8e bad", "EUC-JP", B({0x8E, 0xE0}), u"\uFFFD"},
    {"eucjp ascii trail", "EUC-JP", B({0xA4, 0x41}), u"\uFFFDA"},
    {"eucjp 0212 ascii trail", "EUC-JP", B({0x8F, 0xB0, 0x41}), u"\uFFFDA"},
    {"eucjp lead at end", "EUC-JP", B({0x8F}), u"\uFFFD"},
    {"iso2022jp ascii", "ISO-2022-JP", "ab", u"ab"},
    {"iso2022jp jis0208", "ISO-2022-JP", "\x1B$B\x24\x22\x1B(B", u"\u3042"},
    {"iso2022jp jis0208 at-sign", "ISO-2022-JP", "\x1B$@\x24\x22", u"\u3042"},
    {"iso2022jp roman", "ISO-2022-JP", "\x1B(J\\~a", u"\u00A5\u203Ea"},
    {"iso2022jp katakana", "ISO-2022-JP", "\x1B(I\x21\x5F", u"\uFF61\uFF9F"},
    {"iso2022jp katakana bad", "ISO-2022-JP", "\x1B(I\x60", u"\uFFFD"},
    {"iso2022jp two escapes", "ISO-2022-JP", "\x1B$B\x1B(Ba", u"\uFFFDa"},
    {"iso2022jp escape at start then escape", "ISO-2022-JP", "\x1B(B\x1B(Ba", u"\uFFFDa"},
    {"iso2022jp unknown escape", "ISO-2022-JP", "\x1B(Xa", u"\uFFFD(Xa"},
    {"iso2022jp escape start bad", "ISO-2022-JP", "\x1Bz", u"\uFFFDz"},
    {"iso2022jp escape at end", "ISO-2022-JP", "a\x1B", u"a\uFFFD"},
    {"iso2022jp escape lead at end", "ISO-2022-JP", "a\x1B$", u"a\uFFFD$"},
    {"iso2022jp trail escape", "ISO-2022-JP", "\x1B$B\x24\x1B(Ba", u"\uFFFDa"},
    {"iso2022jp trail at end", "ISO-2022-JP", "\x1B$B\x24", u"\uFFFD"},
    {"iso2022jp bad trail", "ISO-2022-JP", "\x1B$B\x24\x0A", u"\uFFFD"},
    {"iso2022jp so si", "ISO-2022-JP", "\x0E\x0F", u"\uFFFD\uFFFD"},
    {"iso2022jp high byte", "ISO-2022-JP", "\x80", u"\uFFFD"},
    {"sjis ascii and 0x80", "Shift_JIS", B({0x41, 0x80}), u"A\u0080"},
    {"sjis kana", "Shift_JIS", B({0xA1, 0xDF}), u"\uFF61\uFF9F"},
    {"sjis two-byte", "Shift_JIS", B({0x82, 0xA0}), u"\u3042"},
    {"sjis user-defined", "Shift_JIS", B({0xF0, 0x40, 0xF9, 0xFC}), u"\uE000\uE757"},
    {"sjis ascii trail", "Shift_JIS", B({0x82, 0x41}), u"\uFFFDA"},
    {"sjis bad trail", "Shift_JIS", B({0x82, 0xFD}), u"\uFFFD"},
    {"sjis lead at end", "Shift_JIS", B({0x82}), u"\uFFFD"},
    {"sjis 0xA0", "Shift_JIS", B({0xA0}), u"\uFFFD"},
    {"euckr two-byte", "EUC-KR", B({0xB0, 0xA1}), u"\uAC00"},
    {"euckr extended", "EUC-KR", B({0x81, 0x41}), u"\uAC02"},
    {"euckr ascii trail", "EUC-KR", B({0xB0, 0x30}), u"\uFFFD0"},
    {"euckr unmapped", "EUC-KR", B({0xC9, 0xA1}), u"\uFFFD"},
    {"euckr lead at end", "EUC-KR", B({0xB0}), u"\uFFFD"},
    {"x-user-defined", "x-user-defined", B({0x41, 0x80, 0xFF}), u"A\uF780\uF7FF"},
    {"replacement", "iso-2022-kr", "abc", u"\uFFFD"},
    {"replacement empty", "iso-2022-kr", "", u""},
    {"windows-1252", "windows-1252", B({0x80, 0x81, 0xE9}), u"\u20AC\u0081\u00E9"},
    {"windows-874 unmapped", "windows-874", B({0xDB}), u"\uFFFD"},
};

TEST(Decoders, SequencesAtEverySplit) {
  for (const DecodeCase& c : kDecodeCases) {
    const Encoding* encoding = Named(c.encoding);
    EXPECT_EQ(Decode(encoding, c.bytes), c.expected) << c.name;
    // Cuts stay strictly inside the input, as Decode requires; inputs of one byte or none are run
    // uncut.
    for (size_t cut = 1; cut < c.bytes.size(); cut++) {
      EXPECT_EQ(Decode(encoding, c.bytes, {cut}), c.expected) << c.name << " cut at " << cut;
    }
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < c.bytes.size(); i++) everyByte.push_back(i);
    EXPECT_EQ(Decode(encoding, c.bytes, everyByte), c.expected) << c.name << " bytewise";
    // Room for one astral character per call: emitted items wait for the next call.
    EXPECT_EQ(Decode(encoding, c.bytes, everyByte, 2), c.expected) << c.name << " room 2";
    // Here the output fills up in the middle of a piece, so the decoder has to resume from the
    // unread bytes and not only from its own state.
    EXPECT_EQ(Decode(encoding, c.bytes, {}, 2), c.expected) << c.name << " whole, room 2";
  }
}

// Through UTF-8 output the same cases give the same text, and the worst-case bound holds.
TEST(Decoders, Utf8OutputMatchesAndStaysInBound) {
  for (const DecodeCase& c : kDecodeCases) {
    const Encoding* encoding = Named(c.encoding);
    std::unique_ptr<Decoder> decoder = encoding->NewDecoderWithoutBomHandling();
    std::vector<char> out(*decoder->MaxUtf8BufferLength(c.bytes.size()));
    DecodeResult r = decoder->DecodeToUtf8(
        std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), out, true);
    // A single call must finish: OutputFull would mean that the buffer, sized by the worst-case
    // bound, was too small.
    ASSERT_EQ(r.mResult, CoderResult::InputEmpty) << c.name;
    std::u16string expected = c.expected;
    std::u16string got;
    // Widen the UTF-8 back through the UTF-8 decoder.
    got = Decode(UTF_8_ENCODING, std::string(out.data(), r.mWritten));
    EXPECT_EQ(got, expected) << c.name;
    // The flag has to follow from malformed bytes alone, which works because no case in the table
    // decodes a genuine U+FFFD.
    EXPECT_EQ(r.mHadReplacements, expected.find(u'\uFFFD') != std::u16string::npos) << c.name;
    EXPECT_LE(c.expected.size(), *decoder->MaxUtf16BufferLength(c.bytes.size())) << c.name;
  }
}

// The first 0x41 is written before 82 41 turns out to have no mapping. The decoder then stops with
// that one unit in the buffer and writes no U+FFFD.
TEST(Decoders, WithoutReplacementStopsAtMalformedInput) {
  std::unique_ptr<Decoder> decoder = SHIFT_JIS_ENCODING->NewDecoderWithoutBomHandling();
  char16_t out[16];
  const uint8_t bytes[] = {0x41, 0x82, 0x41};
  DecodeResult r = decoder->DecodeToUtf16WithoutReplacement(bytes, out, true);
  EXPECT_EQ(r.mResult, CoderResult::Malformed);
  EXPECT_EQ(r.mWritten, 1u);
  EXPECT_EQ(out[0], u'A');
}

TEST(Decoders, ByteOrderMarks) {
  // The partial rows matter most: EF BB may be the start of a UTF-8 mark, which cannot be decided
  // before the next byte or the end. If the mark does not follow, both bytes must come out as
  // windows-1252 text. When removal is asked for, a mark of another encoding is ordinary input: FE
  // FF read as UTF-16LE is the unit U+FFFE.
  struct Row {
    const char* name;
    const Encoding* encoding;
    Decoder::BomHandling bom;
    std::string bytes;
    std::u16string expected;
    const Encoding* used;
  } rows[] = {
      {"sniff utf-8", WINDOWS_1252_ENCODING, Decoder::BomHandling::Sniff, "\xEF\xBB\xBF\xC3\xA9",
       u"\u00E9", UTF_8_ENCODING},
      {"sniff utf-16le", WINDOWS_1252_ENCODING, Decoder::BomHandling::Sniff,
       B({0xFF, 0xFE, 0x41, 0}), u"A", UTF_16LE_ENCODING},
      {"sniff utf-16be", UTF_8_ENCODING, Decoder::BomHandling::Sniff, B({0xFE, 0xFF, 0, 0x41}),
       u"A", UTF_16BE_ENCODING},
      {"sniff partial", WINDOWS_1252_ENCODING, Decoder::BomHandling::Sniff, "\xEF\xBB",
       u"\u00EF\u00BB", WINDOWS_1252_ENCODING},
      {"sniff partial then other", WINDOWS_1252_ENCODING, Decoder::BomHandling::Sniff,
       "\xEF\xBB"
       "a",
       u"\u00EF\u00BB"
       "a",
       WINDOWS_1252_ENCODING},
      {"remove own", UTF_16LE_ENCODING, Decoder::BomHandling::Remove, B({0xFF, 0xFE, 0x41, 0}),
       u"A", UTF_16LE_ENCODING},
      {"remove other kept", UTF_16LE_ENCODING, Decoder::BomHandling::Remove,
       B({0xFE, 0xFF, 0x41, 0}), u"\uFFFEA", UTF_16LE_ENCODING},
      {"remove ignored for legacy", WINDOWS_1252_ENCODING, Decoder::BomHandling::Remove,
       "\xEF\xBB\xBF", u"\u00EF\u00BB\u00BF", WINDOWS_1252_ENCODING},
  };
  for (const Row& row : rows) {
    for (size_t cut = 0; cut <= row.bytes.size(); cut++) {
      std::vector<size_t> cuts;
      // Cuts at 0 and at the full size are run as uncut input, since a cut at the end would give
      // Decode two last pieces.
      if (cut > 0 && cut < row.bytes.size()) cuts.push_back(cut);
      EXPECT_EQ(Decode(row.encoding, row.bytes, cuts, 64, row.bom), row.expected)
          << row.name << " cut " << cut;
    }
    // Decode does not expose its decoder, so a second one is run to see which encoding the mark
    // selected. That answer is read after the input has been decoded.
    Decoder decoder(row.encoding, row.bom);
    char16_t out[16];
    (void)decoder.DecodeToUtf16(
        std::span(reinterpret_cast<const uint8_t*>(row.bytes.data()), row.bytes.size()), out, true);
    EXPECT_EQ(decoder.GetEncoding(), row.used) << row.name;
  }
}

TEST(Encoders, References) {
  // A lone surrogate is treated as U+FFFD. UTF-8 can encode that, so the flag stays false, while
  // windows-1252 needs a reference and sets it. In ISO-2022-JP the yen sign is 0x5C of the Roman
  // set, where the letter a can stay, but a backslash needs the escape back to ASCII. References
  // are ASCII as well, so that escape comes before them. The character U+001B becomes a reference
  // to U+FFFD, because written raw it would read as an escape.
  struct Row {
    const char* encoding;
    std::u16string text;
    std::string expected;
    bool hadReplacements;
  } rows[] = {
      {"windows-1252", u"a\u20AC\u4E00", "a\x80&#19968;", true},
      {"windows-1252", u"\U0001F600", "&#128512;", true},
      {"windows-1252",
       u"\xD800"
       "a",
       "&#65533;a", true},  // lone surrogate
      {"UTF-8", u"\xDC00", "\xEF\xBF\xBD", false},
      {"UTF-16LE", u"\u00E9", "\xC3\xA9", false},
      {"Shift_JIS", u"\u00A5\u203E\uFF61\u2212", "\x5C\x7E\xA1\x81\x7C", false},
      {"EUC-JP", u"\uFF61\u00A5", "\x8E\xA1\x5C", false},
      {"ISO-2022-JP", u"a\u3042b", "a\x1B$B\x24\x22\x1B(Bb", false},
      {"ISO-2022-JP", u"\u00A5a\\",
       "\x1B(J\x5C"
       "a\x1B(B\\",
       false},
      {"ISO-2022-JP", u"\u3042\u00E9", "\x1B$B\x24\x22\x1B(B&#233;", true},
      {"ISO-2022-JP", u"\x1B", "&#65533;", true},
      {"ISO-2022-JP", u"\uFF76", "\x1B$B\x25\x2B\x1B(B", false},  // half-width katakana
      {"gb18030", u"\u20AC\u0080", "\xA2\xE3\x81\x30\x81\x30", false},
      {"GBK", u"\u20AC\u0080", "\x80&#128;", true},
      {"Big5", u"\u2550\U00027267", "\xF9\xF9&#160359;", true},
      {"x-user-defined", u"\uF780a\u00E9",
       "\x80"
       "a&#233;",
       true},
  };
  for (const Row& row : rows) {
    // The longest references here, such as the one for U+1F600, take nine bytes. A room of ten
    // holds one of them, yet makes the longer outputs stop with OutputFull and resume.
    for (size_t room : {size_t(1024), size_t(10)}) {
      bool had = false;
      EXPECT_EQ(Encode(Named(row.encoding), row.text, room, &had), row.expected)
          << row.encoding << " room " << room;
      EXPECT_EQ(had, row.hadReplacements) << row.encoding;
    }
  }
}

TEST(Encoders, WithoutReplacementReportsTheCharacter) {
  // The label ISO-8859-1 means windows-1252, which is why the euro sign in the first text can be
  // encoded.
  std::unique_ptr<Encoder> encoder = Named("ISO-8859-1")->NewEncoder();
  std::u16string text = u"a\u20ACb";
  char out[16];
  EncodeResult r = encoder->EncodeFromUtf16WithoutReplacement(text, out, false);
  EXPECT_EQ(r.mResult, CoderResult::InputEmpty);  // U+20AC is 0x80 in windows-1252
  r = encoder->EncodeFromUtf16WithoutReplacement(std::u16string_view(u"\u4E00c"), out, false);
  EXPECT_EQ(r.mResult, CoderResult::Unmappable);
  EXPECT_EQ(uint32_t(r.mUnmappable), 0x4E00u);
  // The unmappable character itself counts as read, so a caller can write its own substitute and
  // continue with the letter c.
  EXPECT_EQ(r.mRead, 1u);
}

// A surrogate pair split across calls is still one character.
TEST(Encoders, SplitSurrogatePair) {
  std::unique_ptr<Encoder> encoder = UTF_8_ENCODING->NewEncoder();
  char out[16];
  std::u16string text = u"\U0001F600";
  // Only D83D is passed. With aLast false the encoder must keep it and write nothing; with aLast
  // true it would be a lone surrogate.
  EncodeResult first = encoder->EncodeFromUtf16(std::u16string_view(text).substr(0, 1), out, false);
  EXPECT_EQ(first.mWritten, 0u);
  // DE00 completes the pair, and the four bytes of U+1F600 come out together. Reusing out from its
  // start loses nothing, since the first call wrote nothing.
  EncodeResult second = encoder->EncodeFromUtf16(std::u16string_view(text).substr(1), out, true);
  EXPECT_EQ(std::string(out, second.mWritten), "\xF0\x9F\x98\x80");
}

}  // namespace
