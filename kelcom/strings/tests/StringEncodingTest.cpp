// UTF-8, UTF-16 and Latin-1 conversions: appends, copies out and auto strings.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/tests/StringTestSupport.h"

using strings_test::FailingAllocations;
using strings_test::Str;

namespace {

// U+FFFD, the replacement character that stands for malformed input.
const std::u16string kR(1, char16_t(0xFFFD));

TEST(StringEncoding, Utf8ToUtf16IncludingMalformedInput) {
  struct Case {
    const char* mName;
    std::string mUTF8;
    std::u16string mExpected;
  };
  // A sequence that starts validly and then breaks off gives one marker for the whole prefix: F0
  // 9F 98 followed by "A" is one marker and "A". Where the second byte is already impossible after
  // the lead byte, the bytes fail one by one: E0 needs A0 to BF next, so E0 80 80 gives three
  // markers. F4 allows at most 8F next, so F4 90 80 80 gives four.
  const Case kCases[] = {
      {"empty", "", u""},
      {"ascii", "plain", u"plain"},
      {"two-byte", "\xC3\xA9", u"\u00E9"},
      {"three-byte",
       "a\xE2\x82\xAC"
       "b",
       u"a\u20ACb"},
      {"four-byte", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"largest scalar", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
      {"invalid byte", "\xFF", kR},
      {"lone continuation", "\x80z", kR + u"z"},
      {"overlong two-byte", "\xC1\xBF", kR + kR},
      {"overlong NUL", "\xC0\x80", kR + kR},
      {"overlong three-byte", "\xE0\x80\x80", kR + kR + kR},
      {"encoded surrogate", "\xED\xA0\x80", kR + kR + kR},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kR + kR + kR + kR},
      {"truncated at the end", "ab\xF0\x9F\x98", u"ab" + kR},
      {"broken by ASCII",
       "\xF0\x9F\x98"
       "A",
       kR + u"A"},
      {"broken by a lead byte", "\xE2\x82\xC3\xA9", kR + u"\u00E9"},
      {"NUL passes", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Case& c : kCases) {
    bqString s(u"old contents");
    // The last argument is the number of old units to keep; 0 means the old contents are replaced.
    ASSERT_TRUE(AppendUtf8AsUtf16(s, c.mUTF8.data(), c.mUTF8.size(), 0)) << c.mName;
    EXPECT_EQ(Str(s), c.mExpected) << c.mName;
    EXPECT_EQ(s.Data()[s.Length()], 0) << c.mName;

    bqCString in(c.mUTF8.data(), c.mUTF8.size());
    // Starting from 99 shows that the count is written even when the result is empty.
    uint32_t count = 99;
    char16_t* block = UTF8ToNewWideString(in, &count);
    // The block is compared by count because one row has a NUL inside the text. The terminator
    // comes after the counted units, and the caller frees the block.
    EXPECT_EQ(std::u16string(block, count), c.mExpected) << c.mName;
    EXPECT_EQ(block[count], 0);
    free(block);
  }
}

TEST(StringEncoding, Utf16ToUtf8IncludingUnpairedSurrogates) {
  struct Case {
    const char* mName;
    std::u16string mUTF16;
    std::string mExpected;
  };
  const std::string kRBytes = "\xEF\xBF\xBD";
  // U+07FF is the last code point with two bytes and U+0800 the first with three. A surrogate that
  // is not part of a high-low pair becomes one marker of three bytes, so the reversed pair gives
  // two markers rather than one character.
  const Case kCases[] = {
      {"empty", u"", ""},
      {"ascii", u"plain", "plain"},
      {"U+07FF", u"\u07FF", "\xDF\xBF"},
      {"U+0800", u"\u0800", "\xE0\xA0\x80"},
      {"pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {"lone high", std::u16string(1, char16_t(0xD800)), kRBytes},
      {"lone high inside", u"a" + std::u16string(1, char16_t(0xD83D)) + u"b", "a" + kRBytes + "b"},
      {"reversed pair", u"\xDC00\xD800", kRBytes + kRBytes},
      {"high at the end", u"x\xD800", "x" + kRBytes},
  };
  for (const Case& c : kCases) {
    bqCString s("old");
    ASSERT_TRUE(AppendUtf16AsUtf8(s, c.mUTF16.data(), c.mUTF16.size(), 0)) << c.mName;
    EXPECT_EQ(Str(s), c.mExpected) << c.mName;

    // The same text behind a long ASCII run takes the optimistic path.
    std::u16string longer = std::u16string(100, u'.') + c.mUTF16;
    bqCString t;
    ASSERT_TRUE(AppendUtf16AsUtf8(t, longer.data(), longer.size(), 0)) << c.mName;
    EXPECT_EQ(Str(t), std::string(100, '.') + c.mExpected) << c.mName;

    bqString in(c.mUTF16.data(), c.mUTF16.size());
    uint32_t count = 99;
    char* block = CopyToNewUTF8String(in, &count);
    EXPECT_EQ(std::string(block, count), c.mExpected) << c.mName;
    EXPECT_EQ(block[count], 0);
    free(block);
  }
}

TEST(StringEncoding, ValidTextRoundTrips) {
  // The values sit on both sides of the limits where the UTF-8 length changes, and next to the
  // surrogate range D800 to DFFF. One round is 15 UTF-16 units and 33 UTF-8 bytes, so 30 rounds
  // make 450 units and 990 bytes.
  const uint32_t kCodePoints[] = {0,      0x7F,   0x80,   0x7FF,   0x800,   0xD7FF,
                                  0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  bqString original;
  for (int repeat = 0; repeat < 30; ++repeat) {
    for (uint32_t cp : kCodePoints) {
      original.AppendCodePoint(cp);
    }
  }
  bqCString utf8;
  ASSERT_TRUE(AppendUtf16AsUtf8(utf8, original.Data(), original.Length(), 0));
  bqString back;
  ASSERT_TRUE(AppendUtf8AsUtf16(back, utf8.Data(), utf8.Length(), 0));
  EXPECT_EQ(Str(back), Str(original));
  bool err = false;
  EXPECT_EQ(CompareUTF8WithUTF16(utf8, original, &err), 0);
  // A result of 0 is not enough by itself; the error flag must also show that neither text was
  // found malformed.
  EXPECT_FALSE(err);

  // Every scalar value, through both converters and back.
  bqString all;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not scalar values and have no UTF-8 form, so they could not survive the round
    // trip.
    if (cp < 0xD800 || cp > 0xDFFF) {
      all.AppendCodePoint(cp);
    }
  }
  bqCString allUtf8;
  ASSERT_TRUE(AppendUtf16AsUtf8(allUtf8, all.Data(), all.Length(), 0));
  // One byte up to 7F, two up to 7FF, three up to FFFF less the 0x800 surrogates, and four above:
  // 128 + 3840 + 184320 + 4194304 = 4382592 bytes.
  EXPECT_EQ(allUtf8.Length(),
            0x80u + 0x780u * 2 + (0x10000u - 0x800u - 0x800u) * 3 + 0x100000u * 4);
  bqString allBack;
  ASSERT_TRUE(AppendUtf8AsUtf16(allBack, allUtf8.Data(), allUtf8.Length(), 0));
  EXPECT_TRUE(allBack.EqualsString(all));
}

TEST(StringEncoding, AppendsKeepTheOldLengthAndSizeTheBuffer) {
  bqCString dest("keep|drop");
  const std::u16string src = u"\u00E9t\u00E9";
  // Keeping 5 units preserves "keep|"; the converted text overwrites "drop" and what follows.
  ASSERT_TRUE(AppendUtf16AsUtf8(dest, src.data(), src.size(), 5));
  EXPECT_EQ(Str(dest), "keep|\xC3\xA9t\xC3\xA9");

  bqCString empty;
  ASSERT_TRUE(AppendUtf16AsUtf8(empty, u"", 0, 0));
  EXPECT_EQ(empty.Length(), 0u);
  // Empty input into an empty string must not allocate a buffer.
  EXPECT_EQ(empty.GetDataFlags(), 0x01);

  std::u16string ascii(200, u'a');
  bqCString narrow;
  ASSERT_TRUE(AppendUtf16AsUtf8(narrow, ascii.data(), ascii.size(), 0));
  EXPECT_EQ(narrow.Length(), 200u);
  EXPECT_LT(narrow.Capacity(), 300u) << "no worst-case reservation of 600 bytes";

  std::u16string accented(200, u'\u00E9');
  bqCString wide;
  ASSERT_TRUE(AppendUtf16AsUtf8(wide, accented.data(), accented.size(), 0));
  // Here the text needs 200 * 2 = 400 bytes, while the worst case of three bytes for each unit
  // would be 600.
  EXPECT_EQ(wide.Length(), 400u);
  EXPECT_LT(wide.Capacity(), 600u) << "shrunk after the worst-case reservation";

  bqString w(u"unchanged");
  static const char kByte[] = "x";
  // The length claims far more than the single byte behind kByte, so the call must refuse it
  // before reading the source.
  EXPECT_FALSE(AppendUtf8AsUtf16(w, kByte, 0xFFFFFFFFu, 0));
  // 0xFFFFFFF0 + 9 does not wrap in 32 bits, so a check for wrapping alone would let it pass. The
  // target must keep its text after both refusals.
  EXPECT_FALSE(AppendUtf8AsUtf16(w, kByte, 0xFFFFFFF0u, 9));
  EXPECT_EQ(Str(w), u"unchanged");
}

TEST(StringEncoding, FailedSecondReservationLeavesTheMarker) {
  std::u16string src = std::u16string(200, u'a') + std::u16string(300, u'\u20AC');
  bqCString dest;
  {
    // The inner scope ends the forced failure before dest is examined, so later allocations work
    // again.
    FailingAllocations failing(1);
    EXPECT_FALSE(AppendUtf16AsUtf8(dest, src.data(), src.size(), 0));
  }
  // A failed conversion leaves just the three bytes of U+FFFD, not the 200 letters converted so
  // far. Callers have to check the return value, since dest is neither empty nor complete.
  EXPECT_EQ(Str(dest), "\xEF\xBF\xBD");
  {
    bqCString ok;
    ASSERT_TRUE(AppendUtf16AsUtf8(ok, src.data(), src.size(), 0));
    // The same input succeeds when memory is available: 200 letters of one byte and 300 euro signs
    // of three.
    EXPECT_EQ(ok.Length(), 200u + 900u);
  }
}

TEST(StringEncoding, Latin1Conversions) {
  bqCString ascii("all ascii, shared");
  bqCString utf8;
  ASSERT_TRUE(AppendLatin1AsUtf8(utf8, ascii, 0));
  // ASCII bytes are the same in Latin-1 and UTF-8, so the source buffer can be shared without
  // converting.
  EXPECT_EQ(utf8.Data(), ascii.Data());

  bqCString latin1("caf\xE9 \xFF");
  ASSERT_TRUE(AppendLatin1AsUtf8(utf8, latin1, 0));
  EXPECT_EQ(Str(utf8), "caf\xC3\xA9 \xC3\xBF");
  // Passing the current length as the part to keep turns the call into an append.
  ASSERT_TRUE(AppendLatin1AsUtf8(utf8, latin1, utf8.Length()));
  // The literals are split because c, a and f are hex digits and would be read as part of the \xBF
  // escape.
  EXPECT_EQ(Str(utf8),
            "caf\xC3\xA9 \xC3\xBF"
            "caf\xC3\xA9 \xC3\xBF");
  std::string longLatin1 = std::string(100, 'x') + "\xE9";
  bqCString longer;
  ASSERT_TRUE(AppendLatin1AsUtf8(longer, bqCString(longLatin1.data(), longLatin1.size()), 0));
  EXPECT_EQ(Str(longer), std::string(100, 'x') + "\xC3\xA9");

  bqString wide;
  ASSERT_TRUE(AppendLatin1AsUtf16(wide, "\xE9z", 2, 0, ShrinkPolicy::kAllowShrinking));
  EXPECT_EQ(Str(wide), u"\u00E9z");
  bqCString narrowed;
  // Narrowing keeps the low byte of the unit, so U+20AC becomes 0xAC. The loss is not reported:
  // the call still returns true.
  ASSERT_TRUE(AppendUtf16AsLatin1(narrowed, u"A\u20AC", 2, 0, ShrinkPolicy::kKeepCapacity));
  EXPECT_EQ(Str(narrowed), "A\xAC");
}

TEST(StringEncoding, CopiesOut) {
  // Both lengths must be even, because the text is built from pairs of units.
  for (size_t length : {2u, 40u}) {
    std::u16string units;
    for (size_t i = 0; i < length / 2; ++i) {
      units += u"A\u20AC";
    }
    char* lossy = LossyCopyToNewCString(bqString(units.data(), units.size()));
    for (size_t i = 0; i < length; i += 2) {
      // The cast is needed where char is signed, since 0xAC would then compare as a negative
      // number.
      EXPECT_EQ(uint8_t(lossy[i]), 0x41);
      EXPECT_EQ(uint8_t(lossy[i + 1]), 0xAC);
    }
    EXPECT_EQ(lossy[length], 0);
    free(lossy);

    std::string bytes(length, '\xE9');
    char16_t* widened = WidenToNewWideString(bqCString(bytes.data(), bytes.size()));
    // Built from the pointer alone, the string relies on the terminator. A sign-extended 0xE9
    // would show up here as U+FFE9.
    EXPECT_EQ(std::u16string(widened), std::u16string(length, u'\u00E9'));
    free(widened);
  }

  // An empty source still yields a block holding the terminator, which the caller must free.
  char* empty = CopyToNewUTF8String(bqString());
  EXPECT_EQ(empty[0], 0);
  free(empty);

  char* copy = CopyToNewCString(bqCString("copy me"));
  EXPECT_STREQ(copy, "copy me");
  free(copy);
  char16_t* wcopy = CopyToNewWideString(bqString(u"wide"));
  EXPECT_EQ(std::u16string(wcopy), u"wide");
  free(wcopy);

  // Three units are requested for four slots, so the zero in the last slot ends the string when it
  // is read back.
  char16_t out[4] = {};
  CopyWideCharsOut(bqString(u"abcdef"), 2, out, 3);
  EXPECT_EQ(std::u16string(out), u"cde");

  // The source is built before allocations start to fail, so the null results come from the copies
  // themselves.
  bqCString src("text");
  {
    FailingAllocations failing;
    EXPECT_EQ(CopyToNewCStringFallible(src), nullptr);
    EXPECT_EQ(WidenToNewWideStringFallible(src), nullptr);
  }
  EXPECT_DEATH(
      {
        FailingAllocations failing;
        CopyToNewCString(src);
      },
      "HLV_CRASH\\(Unable to allocate memory\\)");
  // w is created before the failure is switched on; otherwise setting up the string could be what
  // crashes. The death test runs the block in a child process, so the parent's allocations are not
  // affected.
  EXPECT_DEATH(
      {
        bqString w(u"w");
        FailingAllocations failing;
        CopyToNewUTF8String(w);
      },
      "HLV_CRASH\\(Unable to allocate memory\\)");
}

TEST(StringEncoding, AutoStringsStayInlineWhenShort) {
  bqCString short63(std::string(63, 'a').c_str());
  bqCString long100(std::string(100, 'a').c_str());
  // The flags show where the text lives: 63 units fit in the object (0x11), while 100 need a heap
  // buffer (0x0D).
  AutoStringFromUTF8 a(short63);
  AutoStringFromUTF8 b(long100);
  EXPECT_EQ(a.GetDataFlags(), 0x11);
  EXPECT_EQ(a.Length(), 63u);
  EXPECT_EQ(b.GetDataFlags(), 0x0D);
  EXPECT_EQ(b.Length(), 100u);

  AutoCStringFromUTF16 c(u"\u00E9t\u00E9", 3);
  EXPECT_EQ(Str(c), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(c.GetDataFlags(), 0x11);

  bqString dest(u"replaced");
  // The call replaces the old text rather than appending, and the span's length of 3 leaves out
  // the literal's terminator.
  AssignUtf8AsUtf16(dest, std::span<const char>("h\xC3\xA9", 3));
  EXPECT_EQ(Str(dest), u"h\u00E9");
}

}  // namespace
