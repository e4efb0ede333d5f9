// The conversion glue: variants, fast paths, result codes and failure markers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "intl/encoding/EncodingGlue.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/strings/tests/StringTestSupport.h"
#include "platform/wardlock3/kerntime.h"

using namespace halvane::encoding;

namespace {

// The length is passed explicitly, so a zero byte inside a converted string survives and takes
// part in the comparison; the overload below does the same for UTF-16.
std::string Str(const bqACString& aString) { return std::string(aString.Data(), aString.Length()); }
std::u16string Str(const bqAString& aString) {
  return std::u16string(aString.Data(), aString.Length());
}
// The glue takes raw bytes as uint8_t, while the tests write them as char literals. The cast
// changes only the type, so the caller still has to pass the length.
const uint8_t* U8(const char* aText) { return reinterpret_cast<const uint8_t*>(aText); }

// Sharing is proved by comparing buffer addresses rather than text, since a copy would have equal
// text. Both the variant that sniffs a byte order mark and the one that does not must hand the
// source's buffer on.
TEST(EncodingGlue, PureAsciiIsSharedNotCopied) {
  bqCString src;
  src.AssignChars("plain ascii text that is long enough to live in a shared heap buffer");
  // The source must really own a heap buffer. Otherwise two null pointers could compare equal
  // below and the test would prove nothing.
  ASSERT_NE(src.GetStringBuffer(), nullptr);
  bqCString dst;
  EXPECT_EQ(encoding_decode_to_utf8_without_bom_handling(WINDOWS_1252_ENCODING, &src, &dst), BQ_OK);
  EXPECT_EQ(dst.GetStringBuffer(), src.GetStringBuffer());
  // The sniffing variant takes the encoding by address and writes back the one it used, so it
  // needs a local variable. With no mark in the input, the value must come back unchanged.
  const Encoding* encoding = WINDOWS_1252_ENCODING;
  bqCString viaSniffing;
  EXPECT_EQ(encoding_decode_to_utf8(&encoding, &src, &viaSniffing), BQ_OK);
  EXPECT_EQ(viaSniffing.GetStringBuffer(), src.GetStringBuffer());
  EXPECT_EQ(encoding, WINDOWS_1252_ENCODING);
}

TEST(EncodingGlue, DecodeToUtf8) {
  // Sharing depends on the encoding as well as on the bytes. "ab" as UTF-16LE is the single unit
  // 0x6261, which is E6 89 A1 in UTF-8, so bytes that look like ASCII cannot be passed through
  // there. In ISO-2022-JP an escape byte rules sharing out in the same way.
  struct Row {
    const char* name;
    const Encoding* encoding;
    // Literals are split after some hex escapes because an escape takes as many hex digits as
    // follow: "\xFFc" would be read as one escape. Inputs holding a zero byte are built with an
    // explicit length, or they would end at that byte.
    std::string input;
    std::string expected;
    bqresult rv;
    // The encoding expected in the in-out argument after the call: the mark's encoding when a mark
    // decided, else the one passed in.
    const Encoding* used;
    bool shared;  // the input is assigned unchanged
  } rows[] = {
      {"bom overrides", WINDOWS_1252_ENCODING,
       "\xEF\xBB\xBF"
       "A",
       "A", BQ_OK, UTF_8_ENCODING, false},
      {"bom alone is windows-1252 text", WINDOWS_1252_ENCODING, "\xEF\xBB\xBF",
       "\xC3\xAF\xC2\xBB\xC2\xBF", BQ_OK, WINDOWS_1252_ENCODING, false},
      {"utf-16le bom", WINDOWS_1252_ENCODING,
       std::string("\xFF\xFE"
                   "A\0",
                   4),
       "A", BQ_OK, UTF_16LE_ENCODING, false},
      {"utf-16be bom only", UTF_8_ENCODING, "\xFE\xFF", "", BQ_OK, UTF_16BE_ENCODING, false},
      {"valid utf-8", UTF_8_ENCODING, "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", BQ_OK,
       UTF_8_ENCODING, true},
      {"invalid utf-8", UTF_8_ENCODING,
       "ab\xFF"
       "c",
       "ab\xEF\xBF\xBD"
       "c",
       BQ_OK_HAD_REPLACEMENTS, UTF_8_ENCODING, false},
      {"windows-1252", WINDOWS_1252_ENCODING, "caf\xE9", "caf\xC3\xA9", BQ_OK,
       WINDOWS_1252_ENCODING, false},
      {"iso-2022-jp ascii", ISO_2022_JP_ENCODING, "abc", "abc", BQ_OK, ISO_2022_JP_ENCODING, true},
      {"iso-2022-jp escape decoded", ISO_2022_JP_ENCODING, "a\x1B$B\x24\x22\x1B(B", "a\xE3\x81\x82",
       BQ_OK, ISO_2022_JP_ENCODING, false},
      {"iso-2022-jp ascii with lone escape", ISO_2022_JP_ENCODING,
       "a\x1B"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       BQ_OK_HAD_REPLACEMENTS, ISO_2022_JP_ENCODING, false},
      {"utf-16le ascii-looking", UTF_16LE_ENCODING, "ab", "\xE6\x89\xA1", BQ_OK, UTF_16LE_ENCODING,
       false},
      {"replacement", Encoding::ForLabel("iso-2022-kr"), "abc", "\xEF\xBF\xBD",
       BQ_OK_HAD_REPLACEMENTS, Encoding::ForLabel("iso-2022-kr"), false},
      {"empty", SHIFT_JIS_ENCODING, "", "", BQ_OK, SHIFT_JIS_ENCODING, true},
  };
  for (const Row& row : rows) {
    bqCString src;
    src.AssignChars(row.input.data(), row.input.size());
    bqCString dst;
    // Old text in the destination shows that each call replaces it, even when the result is empty.
    dst.AssignChars("previous contents");
    // The call may overwrite this variable, so it is set afresh for each row and the table itself
    // stays constant.
    const Encoding* encoding = row.encoding;
    EXPECT_EQ(encoding_decode_to_utf8(&encoding, &src, &dst), row.rv) << row.name;
    EXPECT_EQ(Str(dst), row.expected) << row.name;
    EXPECT_EQ(encoding, row.used) << row.name;
    // An empty input is left out because the buffer comparison is meant for text that lives in a
    // buffer.
    if (row.shared && !row.input.empty()) {
      EXPECT_EQ(dst.GetStringBuffer(), src.GetStringBuffer()) << row.name;
    }
  }
}

// Growth: every byte of Shift_JIS kana is three bytes of UTF-8, beyond the first reservation.
TEST(EncodingGlue, DecodeToUtf8GrowsTheDestination) {
  // In Shift_JIS the byte 0xB1 is the halfwidth katakana U+FF71, written EF BD B1 in UTF-8, so
  // 10000 bytes in give 30000 bytes out.
  std::string input(10000, '\xB1');
  bqCString src;
  src.AssignChars(input.data(), input.size());
  bqCString dst;
  EXPECT_EQ(encoding_decode_to_utf8_without_bom_handling(SHIFT_JIS_ENCODING, &src, &dst), BQ_OK);
  ASSERT_EQ(dst.Length(), 30000u);
  EXPECT_EQ(Str(dst).substr(0, 3), "\xEF\xBD\xB1");
}

TEST(EncodingGlue, DecodeToUtf8FromOffset) {
  // With an offset of 1, the first 0xE9 goes through raw and the other two become C3 A9 each, five
  // bytes in total. The result is not valid UTF-8, which shows that the prefix is taken on the
  // caller's word.
  const char* input = "\xE9\xE9\xE9";
  bqCString dst;
  // The caller vouches for the first byte; it is copied as it is.
  EXPECT_EQ(encoding_decode_to_utf8_from_offset(WINDOWS_1252_ENCODING, U8(input), 3, &dst, 1),
            BQ_OK);
  EXPECT_EQ(Str(dst), "\xE9\xC3\xA9\xC3\xA9");
}

TEST(EncodingGlue, DecodeToUtf8WithoutReplacement) {
  // Failure has two shapes. Invalid UTF-8 input leaves the old destination text alone, while a
  // failure in the other encodings leaves just U+FFFD, without the part decoded before the error:
  // the "a" in front of the bad Shift_JIS pair is gone.
  struct Row {
    const char* name;
    const Encoding* encoding;
    std::string input;
    std::string expected;
    bqresult rv;
  } rows[] = {
      {"invalid utf-8 leaves the destination", UTF_8_ENCODING, "a\xFF", "previous contents",
       BQ_ERROR_UDEC_ILLEGALINPUT},
      {"invalid shift_jis leaves the marker", SHIFT_JIS_ENCODING,
       "a\x82"
       "A",
       "\xEF\xBF\xBD", BQ_ERROR_UDEC_ILLEGALINPUT},
      {"valid shift_jis", SHIFT_JIS_ENCODING, "a\x82\xA0", "a\xE3\x81\x82", BQ_OK},
      {"valid utf-8", UTF_8_ENCODING, "\xC3\xA9", "\xC3\xA9", BQ_OK},
      {"utf-16be", UTF_16BE_ENCODING, std::string("\0A", 2), "A", BQ_OK},
      {"utf-16be lone surrogate", UTF_16BE_ENCODING, std::string("\xD8\0", 2), "\xEF\xBF\xBD",
       BQ_ERROR_UDEC_ILLEGALINPUT},
  };
  for (const Row& row : rows) {
    bqCString src;
    src.AssignChars(row.input.data(), row.input.size());
    bqCString dst;
    // This text tells the two failure shapes apart, since it must survive one of them and be
    // replaced in the other.
    dst.AssignChars("previous contents");
    EXPECT_EQ(encoding_decode_to_utf8_without_replacement(row.encoding, &src, &dst), row.rv)
        << row.name;
    EXPECT_EQ(Str(dst), row.expected) << row.name;
  }
}

TEST(EncodingGlue, DecodeToUtf16Variants) {
  using Fn = bqresult (*)(const Encoding*, const uint8_t*, size_t, bqAString*);
  // This adapts the sniffing variant to the signature of the others so that one table can drive
  // them all. It captures nothing and so converts to a plain function pointer. The encoding
  // written back lands in the lambda's own parameter and is lost, which is why it is checked
  // separately after the loop.
  auto sniffing = [](const Encoding* aEncoding, const uint8_t* aSrc, size_t aLength,
                     bqAString* aDst) {
    return encoding_decode_to_utf16(&aEncoding, aSrc, aLength, aDst);
  };
  // The rows set three treatments of a byte order mark side by side. Sniffing lets the mark choose
  // the encoding, removal strips only the mark of the encoding passed in, and the variant without
  // handling decodes it as the character U+FEFF.
  struct Row {
    const char* name;
    Fn fn;
    const Encoding* encoding;
    std::string input;
    std::u16string expected;
    bqresult rv;
  } rows[] = {
      {"sniffing utf-8 bom", sniffing, WINDOWS_1252_ENCODING, "\xEF\xBB\xBF\xC3\xA9", u"\u00E9",
       BQ_OK},
      {"bom removal keeps another encoding's mark", encoding_decode_to_utf16_with_bom_removal,
       WINDOWS_1252_ENCODING,
       "\xEF\xBB\xBF"
       "a",
       u"\u00EF\u00BB\u00BFa", BQ_OK},
      {"bom removal of utf-8's own", encoding_decode_to_utf16_with_bom_removal, UTF_8_ENCODING,
       "\xEF\xBB\xBF"
       "a",
       u"a", BQ_OK},
      {"bom removal of utf-16be's own", encoding_decode_to_utf16_with_bom_removal,
       UTF_16BE_ENCODING, std::string("\xFE\xFF\0a", 4), u"a", BQ_OK},
      {"without bom handling", encoding_decode_to_utf16_without_bom_handling, UTF_8_ENCODING,
       "\xEF\xBB\xBF"
       "a",
       u"\uFEFFa", BQ_OK},
      {"replacements reported", encoding_decode_to_utf16_without_bom_handling, UTF_8_ENCODING,
       "a\xC3", u"a\uFFFD", BQ_OK_HAD_REPLACEMENTS},
      {"without replacement fails with the marker", encoding_decode_to_utf16_without_replacement,
       EUC_KR_ENCODING, "a\xC9\xA1", u"\uFFFD", BQ_ERROR_UDEC_ILLEGALINPUT},
      {"without replacement succeeds", encoding_decode_to_utf16_without_replacement,
       EUC_KR_ENCODING, "\xB0\xA1", u"\uAC00", BQ_OK},
      {"empty", encoding_decode_to_utf16_without_bom_handling, BIG5_ENCODING, "", u"", BQ_OK},
  };
  for (const Row& row : rows) {
    bqString dst;
    // The old text must be gone in each row, including the empty input and the failure that leaves
    // the marker.
    dst.AssignChars(u"previous");
    EXPECT_EQ(row.fn(row.encoding, U8(row.input.data()), row.input.size(), &dst), row.rv)
        << row.name;
    EXPECT_EQ(Str(dst), row.expected) << row.name;
  }
  const Encoding* encoding = WINDOWS_1252_ENCODING;
  bqString dst;
  // The length of 4 counts the literal's terminating zero: FF FE is the mark, and 41 00 is "A" in
  // little-endian order.
  EXPECT_EQ(encoding_decode_to_utf16(&encoding,
                                     U8("\xFF\xFE"
                                        "A"),
                                     4, &dst),
            BQ_OK);
  EXPECT_EQ(encoding, UTF_16LE_ENCODING);
}

// A result that cannot fit a string's 32-bit length is out of memory, checked before any byte
// is read and before the destination is touched.
TEST(EncodingGlue, TooLongIsOutOfMemory) {
  bqString dst;
  dst.AssignChars(u"kept");
  uint8_t byte = 'a';
  // Only one byte stands behind the pointer, so any attempt to convert would read past it. The 1
  // is widened to size_t before the shift because shifting an int by 33 is undefined.
  EXPECT_EQ(encoding_decode_to_utf16_without_bom_handling(WINDOWS_1252_ENCODING, &byte,
                                                          size_t(1) << 33, &dst),
            BQ_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(Str(dst), u"kept");
  bqCString narrow;
  narrow.AssignChars("kept");
  EXPECT_EQ(encoding_decode_to_utf8_from_offset(WINDOWS_1252_ENCODING, &byte, size_t(1) << 33,
                                                &narrow, 0),
            BQ_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(Str(narrow), "kept");
}

// Out of memory is a result, never a stop: a failed first reservation leaves the destination as
// it was, a failed growth leaves the marker.
TEST(EncodingGlue, OutOfMemoryLeavesTheMarker) {
  using strings_test::FailingAllocations;
  // Each of these bytes grows to three in UTF-8, so the first reservation is too small and the
  // conversion has to allocate a second time.
  std::string kana(10000, '\xB1');
  bqCString src;
  src.AssignChars(kana.data(), kana.size());
  bqCString dst;
  {
    // The argument is the number of allocations that still succeed. With 1 the first reservation
    // works and the growth fails; with 0, further down, the first reservation itself fails. The
    // block ends the failures before the result is read.
    FailingAllocations failing(1);
    EXPECT_EQ(encoding_decode_to_utf8_without_bom_handling(SHIFT_JIS_ENCODING, &src, &dst),
              BQ_ERROR_OUT_OF_MEMORY);
  }
  EXPECT_EQ(Str(dst), "\xEF\xBF\xBD");

  bqString wide;
  wide.AssignChars(u"kept", 4);
  {
    FailingAllocations failing(0);
    EXPECT_EQ(
        encoding_decode_to_utf16_without_bom_handling(
            SHIFT_JIS_ENCODING, reinterpret_cast<const uint8_t*>(kana.data()), kana.size(), &wide),
        BQ_ERROR_OUT_OF_MEMORY);
  }
  EXPECT_EQ(Str(wide), u"kept");

  // Windows-1252 lacks this character, so each one becomes an eight-byte reference and the output
  // outgrows its first reservation.
  std::u16string cjk(5000, u'\u4E00');
  const Encoding* encoding = WINDOWS_1252_ENCODING;
  bqCString encoded;
  {
    FailingAllocations failing(1);
    EXPECT_EQ(encoding_encode_from_utf16(&encoding, cjk.data(), cjk.size(), &encoded),
              BQ_ERROR_OUT_OF_MEMORY);
  }
  EXPECT_EQ(Str(encoded), "\xEF\xBF\xBD");
}

TEST(EncodingGlue, EncodeFromUtf16) {
  // Characters the target lacks become decimal references: U+4E00 is 19968, hence "&#19968;", and
  // the result code reports it. A UTF-16 encoding is never written; the output is UTF-8 and the
  // in-out argument says so. ISO-2022-JP output must finish with the escape back to ASCII.
  struct Row {
    const char* name;
    const Encoding* encoding;
    std::u16string input;
    std::string expected;
    bqresult rv;
    const Encoding* used;
  } rows[] = {
      {"windows-1252", WINDOWS_1252_ENCODING, u"caf\u00E9", "caf\xE9", BQ_OK,
       WINDOWS_1252_ENCODING},
      {"references", WINDOWS_1252_ENCODING, u"\u4E00\u4E01", "&#19968;&#19969;",
       BQ_OK_HAD_REPLACEMENTS, WINDOWS_1252_ENCODING},
      {"utf-16 writes utf-8", UTF_16BE_ENCODING, u"\u00E9", "\xC3\xA9", BQ_OK, UTF_8_ENCODING},
      {"iso-2022-jp ends in ascii", ISO_2022_JP_ENCODING, u"\u3042", "\x1B$B\x24\x22\x1B(B", BQ_OK,
       ISO_2022_JP_ENCODING},
      {"empty", SHIFT_JIS_ENCODING, u"", "", BQ_OK, SHIFT_JIS_ENCODING},
  };
  for (const Row& row : rows) {
    const Encoding* encoding = row.encoding;
    bqCString dst;
    EXPECT_EQ(encoding_encode_from_utf16(&encoding, row.input.data(), row.input.size(), &dst),
              row.rv)
        << row.name;
    EXPECT_EQ(Str(dst), row.expected) << row.name;
    EXPECT_EQ(encoding, row.used) << row.name;
  }
  // Every character a reference, far beyond the first reservation.
  std::u16string cjk(5000, u'\u4E00');
  const Encoding* encoding = WINDOWS_1252_ENCODING;
  bqCString dst;
  EXPECT_EQ(encoding_encode_from_utf16(&encoding, cjk.data(), cjk.size(), &dst),
            BQ_OK_HAD_REPLACEMENTS);
  // "&#19968;" is 8 bytes long, so 5000 characters give 40000 bytes.
  EXPECT_EQ(dst.Length(), 5000u * 8);
}

TEST(XmlDeclaration, Encoding) {
  // A null result means that no usable encoding was declared. A declaration naming "utf-16" yields
  // UTF-8, because bytes that can be read as this ASCII text cannot be UTF-16.
  struct Row {
    const char* input;
    const Encoding* expected;
  } rows[] = {
      {"<?xml version=\"1.0\" encoding=\"utf-16\"?>", UTF_8_ENCODING},
      {"<?xml version=\"1.0\" encoding = \"koi8-r\"?>", KOI8_R_ENCODING},
      {"<?XML version=\"1.0\" encoding=\"koi8-r\"?>", nullptr},
      {"<?xml encoding='Shift_JIS'?><a/>", SHIFT_JIS_ENCODING},
      {"<?xml encoding=\t\n'  latin1'?>", nullptr},  // a blank inside the quotes
      {"<?xml encoding=\"koi8-r'?>", nullptr},       // the quotes differ
      {"<?xml encoding=koi8-r?>", nullptr},
      {"<?xml encoding=\"nonsense\"?>", nullptr},
      {"<?xml>", nullptr},
      {"<?xml", nullptr},
      {"<?xml encoding=\"koi8-r\"", nullptr},  // no end of the declaration
      {"<?xml lang=\"g\" encoding=\"iso-2022-kr\"?>", Encoding::ForLabel("iso-2022-kr")},
      {"<?xml x=\"a>b\" encoding=\"koi8-r\"?>", nullptr},  // the first '>' ends it
      {"<?xml encodin encoding=\"koi8-r\"?>", KOI8_R_ENCODING},
      {"<?xml encoding  \"koi8-r\"?>", nullptr},
  };
  for (const Row& row : rows) {
    // The length leaves out the terminating zero, so the rows that break off early test that the
    // scan stops at the given end.
    EXPECT_EQ(xml_declaration_encoding(U8(row.input), strlen(row.input)), row.expected)
        << row.input;
  }
}

}  // namespace

namespace {

// Networking and the parsers convert on their own threads at once; each call has its own
// converter and the tables are constant.
TEST(EncodingGlue, ConcurrentCallers) {
  // The workers only count mismatches here, and the test's own thread does the asserting. The
  // counter is atomic because four threads may add to it at once.
  struct Work {
    std::atomic<int> failures{0};
  } work;
  auto body = [](void* aWork) {
    Work* w = static_cast<Work*>(aWork);
    for (int i = 0; i < 200; i++) {
      bqCString src;
      // One buffer serves two decoders. Read as Shift_JIS, E9 is a lead byte and the space cannot
      // follow it, so a replacement is reported. The first four bytes read as windows-1252 are
      // "café", with nothing to replace.
      src.AssignChars("caf\xE9 \x82\xA0", 7);
      bqCString utf8;
      const Encoding* encoding = SHIFT_JIS_ENCODING;
      bqresult rv = encoding_decode_to_utf8(&encoding, &src, &utf8);
      bqString utf16;
      bqresult rv16 = encoding_decode_to_utf16_without_bom_handling(
          WINDOWS_1252_ENCODING, reinterpret_cast<const uint8_t*>(src.Data()), 4, &utf16);
      // This is reset on each pass because the encoder writes the encoding it used back through
      // the pointer.
      const Encoding* out = ISO_2022_JP_ENCODING;
      bqCString encoded;
      bqresult rvEncode = encoding_encode_from_utf16(&out, u"\u3042", 1, &encoded);
      const char* xml = "<?xml encoding='euc-kr'?>";
      const Encoding* sniffed =
          xml_declaration_encoding(reinterpret_cast<const uint8_t*>(xml), strlen(xml));
      if (rv != BQ_OK_HAD_REPLACEMENTS || rv16 != BQ_OK || Str(utf16) != u"caf\u00E9" ||
          rvEncode != BQ_OK || Str(encoded) != "\x1B$B\x24\x22\x1B(B" ||
          sniffed != EUC_KR_ENCODING) {
        w->failures++;
      }
    }
  };
  std::vector<KTThread*> threads;
  for (int i = 0; i < 4; i++) {
    threads.push_back(KT_CreateThread(KT_USER_THREAD, body, &work, KT_PRIORITY_NORMAL,
                                      KT_GLOBAL_THREAD, KT_JOINABLE_THREAD, 0));
    ASSERT_NE(threads.back(), nullptr);
  }
  // The threads use the counter on this stack frame, so they must be joined before it is read and
  // before the frame goes away.
  for (KTThread* thread : threads) KT_JoinThread(thread);
  EXPECT_EQ(work.failures.load(), 0);
}

}  // namespace
