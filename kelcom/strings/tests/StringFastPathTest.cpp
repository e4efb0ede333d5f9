// The short cuts of assignment, appending and search give exactly what the general paths give:
// the same buffer decisions, the same capacities and flags, the same positions.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/strings/tests/StringTestSupport.h"

using strings_test::Str;

namespace {

// Builds a string in one of the storage situations the short cuts have to tell apart.
enum class Start {
  kHeap119,       // private buffer of capacity 119 (a 128-byte block)
  kHeap1015,      // private buffer of capacity 1015, holding 700 characters
  kOddBuffer100,  // private buffer of capacity 100: not a size the growth rule produces
  kOddBuffer500,  // private buffer of capacity 500
  kSharedHeap,    // a buffer another string also holds
  kAdopted,       // an adopted heap block of 10 characters
  kLiteral,       // a static literal
  kAutoInline,    // an auto string holding its text inline
  kAutoHeap,      // an auto string whose text is in a heap buffer of capacity 119
};

const char* StartName(Start aStart) {
  static const char* const kNames[] = {"heap119", "heap1015", "odd100",     "odd500",  "shared",
                                       "adopted", "literal",  "autoInline", "autoHeap"};
  return kNames[int(aStart)];
}

void ShareOddBuffer(bqACString& aStr, uint32_t aCapacity) {
  halvane::StringBuffer* buffer = halvane::StringBuffer::Alloc(aCapacity + 1);
  ASSERT_NE(buffer, nullptr);
  memset(buffer->Data(), 'o', aCapacity);
  static_cast<char*>(buffer->Data())[20] = 0;
  aStr.ShareStringBuffer(buffer, 20);
  buffer->Release();  // the string holds the only reference now
}

void Prepare(Start aStart, bqACString& aStr, bqCString& aKeepAlive) {
  static const char kLiteral[] = "a static literal";
  switch (aStart) {
    case Start::kHeap119:
      aStr.AssignChars(std::string(100, 'h').c_str());
      break;
    case Start::kHeap1015:
      aStr.SetLengthTo(1000);
      memset(aStr.BeginWriting(), 'h', 1000);
      aStr.SetLengthTo(700);
      break;
    case Start::kOddBuffer100:
      ShareOddBuffer(aStr, 100);
      break;
    case Start::kOddBuffer500:
      ShareOddBuffer(aStr, 500);
      break;
    case Start::kSharedHeap:
      aKeepAlive.AssignChars(std::string(100, 's').c_str());
      aStr.AssignString(aKeepAlive);
      break;
    case Start::kAdopted: {
      char* block = static_cast<char*>(malloc(11));
      memcpy(block, "0123456789", 11);
      aStr.AdoptHeapBuffer(block, 10);
      break;
    }
    case Start::kLiteral:
      aStr.AssignLiteral(kLiteral);
      break;
    case Start::kAutoInline:
      aStr.AssignChars("inline text");
      break;
    case Start::kAutoHeap:
      aStr.AssignChars(std::string(100, 'a').c_str());
      break;
  }
}

bool IsAuto(Start aStart) { return aStart == Start::kAutoInline || aStart == Start::kAutoHeap; }

// Two strings prepared alike, for comparing an operation with its reference.
struct Pair {
  explicit Pair(Start aStart) : mStart(aStart) {
    Prepare(aStart, A(), mKeepA);
    Prepare(aStart, B(), mKeepB);
  }
  bqACString& A() { return IsAuto(mStart) ? static_cast<bqACString&>(mAutoA) : mPlainA; }
  bqACString& B() { return IsAuto(mStart) ? static_cast<bqACString&>(mAutoB) : mPlainB; }

  Start mStart;
  bqCString mKeepA, mKeepB;
  bqCString mPlainA, mPlainB;
  bqAutoCString mAutoA, mAutoB;
};

const Start kStarts[] = {Start::kHeap119,      Start::kHeap1015,   Start::kOddBuffer100,
                         Start::kOddBuffer500, Start::kSharedHeap, Start::kAdopted,
                         Start::kLiteral,      Start::kAutoInline, Start::kAutoHeap};

// Assignment prepares its buffer as a shrinking SetLength of the same length does: whether the
// buffer is kept, the capacity and the flags must agree for every storage situation.
TEST(StringFastPath, AssignCharsMatchesTheBufferRule) {
  const uint32_t kLengths[] = {1,   7,   8,   20,  23,  24,  63,  64,  99,  100, 101, 118,  119,
                               120, 200, 247, 248, 384, 500, 503, 504, 631, 632, 700, 1015, 1016};
  for (Start start : kStarts) {
    for (uint32_t n : kLengths) {
      Pair pair(start);
      const std::string text(n, char('A' + n % 26));
      const char* oldA = pair.A().Data();
      const char* oldB = pair.B().Data();
      const std::string keptText = Str(pair.mKeepA);

      pair.A().AssignChars(text.data(), n);
      ASSERT_TRUE(pair.B().SetLengthFallible(n));
      memcpy(pair.B().BeginWriting(), text.data(), n);

      SCOPED_TRACE(testing::Message() << StartName(start) << " n=" << n);
      EXPECT_EQ(Str(pair.A()), text);
      EXPECT_EQ(pair.A().Data()[n], 0);
      EXPECT_EQ(pair.A().Data() == oldA, pair.B().Data() == oldB) << "buffer kept";
      EXPECT_EQ(pair.A().Capacity(), pair.B().Capacity());
      EXPECT_EQ(pair.A().GetDataFlags(), pair.B().GetDataFlags());
      EXPECT_EQ(Str(pair.mKeepA), keptText) << "the other holder of a shared buffer";
    }
  }
}

// The same for the 16-bit width, where the header counts 5 characters, and through the other
// entries that share the short cut.
TEST(StringFastPath, WideAndCountedAssignments) {
  const uint32_t kLengths[] = {1, 3, 4, 11, 12, 27, 28, 59, 60, 63, 64, 123, 124, 251, 252};
  for (uint32_t first : {1u, 30u, 60u, 250u}) {
    for (uint32_t n : kLengths) {
      const std::u16string text(n, u'\u00E9');
      bqString a, b;
      a.SetLengthTo(first);
      b.SetLengthTo(first);
      const char16_t* oldA = a.Data();
      const char16_t* oldB = b.Data();
      a.AssignChars(text.data(), n);
      ASSERT_TRUE(b.SetLengthFallible(n));
      SCOPED_TRACE(testing::Message() << "first=" << first << " n=" << n);
      EXPECT_EQ(Str(a), text);
      EXPECT_EQ(a.Data() == oldA, b.Data() == oldB);
      EXPECT_EQ(a.Capacity(), b.Capacity());
    }
  }

  bqCString counted;
  counted.SetLengthTo(100);
  const char* buffer = counted.Data();
  counted.AssignCountedChars("counted", 7);
  EXPECT_EQ(counted.Data(), buffer) << "119 is within 384 characters of 7";
  EXPECT_EQ(counted.Capacity(), 119u);
  EXPECT_EQ(Str(counted), "counted");
  bqDependentCString borrowed("borrowed text");
  counted.AssignString(borrowed);
  EXPECT_EQ(Str(counted), "borrowed text");
  EXPECT_EQ(counted.GetDataFlags(), 0x0D);
}

// Appending writes in place exactly while the private buffer has room; a shared, literal or
// adopted buffer is never written.
TEST(StringFastPath, AppendUsesRoomOnlyInAPrivateBuffer) {
  struct Case {
    Start mStart;
    uint32_t mAppend;  // characters appended
    bool mInPlace;     // whether the text stays where it was
  };
  const Case kCases[] = {
      {Start::kHeap119, 19, true},      {Start::kHeap119, 20, false},
      {Start::kHeap1015, 315, true},    {Start::kHeap1015, 316, false},
      {Start::kOddBuffer100, 80, true}, {Start::kOddBuffer100, 81, false},
      {Start::kSharedHeap, 1, false},   {Start::kAdopted, 1, false},
      {Start::kLiteral, 1, false},      {Start::kAutoInline, 52, true},
      {Start::kAutoInline, 53, false},  {Start::kAutoHeap, 19, true},
  };
  for (const Case& c : kCases) {
    Pair pair(c.mStart);
    bqACString& s = pair.A();
    const std::string before = Str(s);
    const std::string kept = Str(pair.mKeepA);
    const char* old = s.Data();
    const std::string tail(c.mAppend, '+');
    s.AppendChars(tail.data(), tail.size());
    SCOPED_TRACE(testing::Message() << StartName(c.mStart) << " +" << c.mAppend);
    EXPECT_EQ(Str(s), before + tail);
    EXPECT_EQ(s.Data()[s.Length()], 0);
    EXPECT_EQ(s.Data() == old, c.mInPlace);
    EXPECT_EQ(Str(pair.mKeepA), kept);
  }

  // Single characters fill the room exactly, then move to a larger buffer.
  bqCString chars;
  chars.AppendChar('0');
  const char* first = chars.Data();
  for (char c = '1'; c <= '6'; ++c) {
    chars.AppendChar(c);
  }
  EXPECT_EQ(chars.Data(), first) << "capacity 7 holds 7 characters";
  chars.AppendChar('7');
  EXPECT_NE(chars.Data(), first);
  EXPECT_EQ(chars.Capacity(), 23u);
  EXPECT_EQ(Str(chars), "01234567");
  bqAutoString wideChars;
  for (int i = 0; i < 64; ++i) {
    wideChars.AppendChar(char16_t(u'a' + i % 26));
    ASSERT_EQ(wideChars.GetDataFlags(), i < 63 ? 0x11 : 0x0D) << i;
    ASSERT_EQ(wideChars.Data()[wideChars.Length()], 0);
  }

  // Text from inside the string's own buffer, right up to a full buffer.
  bqCString self;
  self.SetLengthTo(60);
  memset(self.BeginWriting(), 'x', 60);
  self.StoreCharAt('y', 59);
  self.AppendChars(self.Data(), 59);
  EXPECT_EQ(Str(self), std::string(59, 'x') + "y" + std::string(59, 'x'));
  EXPECT_EQ(self.Capacity(), 119u);
  self.AppendChars(self.Data() + 100, 1);
  EXPECT_EQ(self.Length(), 120u);
  EXPECT_EQ(self.Last(), 'x');

  // Nothing appended leaves a void string void; a measured append stops at the terminator.
  bqCString voided;
  voided.SetVoid(true);
  voided.AppendChars("", 0);
  EXPECT_TRUE(voided.IsVoid());
  voided.AppendChars("measured\0hidden");
  EXPECT_EQ(Str(voided), "measured");
}

// Text over a small alphabet, so that partial matches of every kind occur.
template <typename T>
std::basic_string<T> SmallAlphabetText(size_t aLength, uint32_t aSeed) {
  std::basic_string<T> text;
  uint32_t state = aSeed * 2654435761u + 1;
  for (size_t i = 0; i < aLength; ++i) {
    state = state * 1103515245u + 12345u;
    uint32_t pick = (state >> 16) % 3;
    // The 16-bit text uses units whose low and high bytes both matter.
    text.push_back(sizeof(T) == 1 ? T('a' + pick) : T(0x4161 + pick * 0x0101));
  }
  return text;
}

// Substring search gives std::basic_string::find's answer for every pattern length, position,
// offset and alignment; the text sits in a block of exactly its size so that reading past its
// end is caught.
template <typename T>
void CheckSearchAgainstReference() {
  for (uint32_t seed = 0; seed < 6; ++seed) {
    const std::basic_string<T> all = SmallAlphabetText<T>(90, seed);
    for (size_t start : {0, 1, 3, 7}) {
      for (size_t length : {0, 1, 2, 15, 16, 17, 31, 33, 40, 83}) {
        const std::vector<T> exact(all.begin() + start, all.begin() + start + length);
        const std::basic_string<T> reference(exact.begin(), exact.end());
        SubstringView<T> hay(exact.data(), exact.size());
        for (size_t patLength : {1, 2, 3, 5, 16, 17, 18}) {
          // Patterns taken from the text (found) and from elsewhere (mostly not found).
          const std::basic_string<T> source = SmallAlphabetText<T>(40, seed + 100);
          std::basic_string<T> patterns[] = {all.substr(start + length / 2, patLength),
                                             all.substr(start + length / 3, patLength),
                                             source.substr(0, patLength)};
          for (const std::basic_string<T>& pattern : patterns) {
            const std::vector<T> patternExact(pattern.begin(), pattern.end());
            SubstringView<T> pat(patternExact.data(), patternExact.size());
            for (uint32_t offset = 0; offset <= length; ++offset) {
              size_t expected = reference.find(pattern, offset);
              uint32_t found = hay.IndexOfString(pat, offset);
              ASSERT_EQ(found, expected == std::basic_string<T>::npos ? bqACString::kNotFound
                                                                      : uint32_t(expected))
                  << "seed " << seed << " start " << start << " length " << length << " pattern "
                  << patLength << " offset " << offset;
            }
          }
        }
      }
    }
  }
}

TEST(StringFastPath, SubstringSearchAgreesWithTheReference) {
  CheckSearchAgainstReference<char>();
  CheckSearchAgainstReference<char16_t>();
}

// A wide character search finds the first unit at every position; units that share one byte
// with the target never match.
TEST(StringFastPath, WideCharSearchAtEveryPosition) {
  for (size_t length = 1; length <= 40; ++length) {
    for (size_t at = 0; at < length; ++at) {
      std::vector<char16_t> exact(length, char16_t(0x4142));
      exact[at] = char16_t(0x4241);
      if (at + 1 < length) {
        exact[at + 1] = char16_t(0x4241);
      }
      SubstringView<char16_t> hay(exact.data(), exact.size());
      EXPECT_EQ(hay.IndexOfChar(char16_t(0x4241)), at) << length << " " << at;
      EXPECT_EQ(hay.IndexOfChar(char16_t(0x4241), uint32_t(at + 1)),
                at + 1 < length ? uint32_t(at + 1) : bqAString::kNotFound);
      const size_t firstOther =
          size_t(std::find(exact.begin(), exact.end(), 0x4142) - exact.begin());
      EXPECT_EQ(hay.IndexOfChar(char16_t(0x4142)),
                firstOther == length ? bqAString::kNotFound : uint32_t(firstOther));
      EXPECT_EQ(hay.IndexOfChar(char16_t(0x4141)), bqAString::kNotFound);
      EXPECT_EQ(hay.IndexOfChar(char16_t(0x4242)), bqAString::kNotFound);
    }
  }
}

std::string AsciiRun(size_t aLength, char aFirst) {
  std::string run;
  for (size_t i = 0; i < aLength; ++i) {
    run.push_back(char(aFirst + i % 26));
  }
  return run;
}
std::u16string Widened(const std::string& aASCII) {
  return std::u16string(aASCII.begin(), aASCII.end());
}

// The ASCII runs are converted in blocks: every sequence, well-formed or not, must come out the
// same wherever it falls relative to a block, and the conversion must not read past the input,
// which sits in a block of exactly its size.
TEST(StringFastPath, Utf8ToUtf16AtEveryAlignment) {
  const std::u16string kR(1, char16_t(0xFFFD));
  struct Case {
    const char* mUTF8;
    std::u16string mUTF16;
  };
  const Case kCases[] = {
      {"", u""},
      {"\xC3\xA9", u"\u00E9"},
      {"\xDF\xBF", u"\u07FF"},
      {"\xE0\xA0\x80", u"\u0800"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
      {"\xEF\xBF\xBF", u"\uFFFF"},
      {"\xF0\x90\x80\x80", u"\xD800\xDC00"},
      {"\xF0\x9F\x98\x80\xC3\xA9", u"\xD83D\xDE00\u00E9"},
      {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
      {"\x80", kR},
      {"\xC3", kR},
      {"\xC1\xBF", kR + kR},
      {"\xE6\x97", kR},
      {"\xE0\x9F\xBF", kR + kR + kR},
      {"\xED\xA0\x80", kR + kR + kR},
      {"\xF0\x9F\x98", kR},
      {"\xF0\x8F\xBF\xBF", kR + kR + kR + kR},
      {"\xF4\x90\x80\x80", kR + kR + kR + kR},
      {"\xF5\x80\x80\x80", kR + kR + kR + kR},
      {"\xFF", kR},
  };
  for (const Case& c : kCases) {
    for (size_t before = 0; before <= 40; ++before) {
      for (size_t after : {0, 1, 2, 7, 8, 15, 16, 17, 31, 33}) {
        const std::string prefix = AsciiRun(before, 'a');
        const std::string suffix = AsciiRun(after, 'A');
        const std::string text = prefix + c.mUTF8 + suffix;
        const std::vector<char> exact(text.begin(), text.end());
        bqString dest(u"kept");
        ASSERT_TRUE(AppendUtf8AsUtf16(dest, exact.data(), exact.size(), 4));
        ASSERT_EQ(Str(dest), u"kept" + Widened(prefix) + c.mUTF16 + Widened(suffix))
            << "sequence " << testing::PrintToString(std::string(c.mUTF8)) << " after " << before
            << " ASCII, before " << after;
        EXPECT_EQ(dest.Data()[dest.Length()], 0);
      }
    }
  }
}

// The same for UTF-16 to UTF-8, including the partial conversion stopping exactly where the room
// ends: the blocks must never write past it.
TEST(StringFastPath, Utf16ToUtf8AtEveryAlignment) {
  const std::string kR = "\xEF\xBF\xBD";
  struct Case {
    std::u16string mUTF16;
    const char* mUTF8;
  };
  const Case kCases[] = {
      {u"", ""},
      {u"\u007F", "\x7F"},
      {u"\u0080", "\xC2\x80"},
      {u"\u00E9", "\xC3\xA9"},
      {u"\u0100", "\xC4\x80"},
      {u"\u65E5", "\xE6\x97\xA5"},
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {std::u16string(1, char16_t(0xD83D)), "\xEF\xBF\xBD"},
      {std::u16string(1, char16_t(0xDE00)), "\xEF\xBF\xBD"},
      {std::u16string(1, char16_t(0xFF41)), "\xEF\xBD\x81"},
  };
  for (const Case& c : kCases) {
    for (size_t before = 0; before <= 24; ++before) {
      for (size_t after : {0, 1, 7, 8, 9, 16, 17, 70}) {
        const std::string prefix = AsciiRun(before, 'a');
        const std::string suffix = AsciiRun(after, 'A');
        const std::u16string text = Widened(prefix) + c.mUTF16 + Widened(suffix);
        const std::vector<char16_t> exact(text.begin(), text.end());
        const std::string expected = prefix + c.mUTF8 + suffix;
        bqCString dest("kept");
        ASSERT_TRUE(AppendUtf16AsUtf8(dest, exact.data(), exact.size(), 4));
        ASSERT_EQ(Str(dest), "kept" + expected)
            << "unit " << std::hex << (c.mUTF16.empty() ? 0 : int(c.mUTF16[0])) << std::dec
            << " after " << before << " ASCII, before " << after;

        for (size_t room : {before, before + 1, expected.size() - 1, expected.size()}) {
          if (room > expected.size()) {
            continue;
          }
          std::vector<char> out(room);
          size_t read = 0;
          size_t written = halvane::detail::ConvertUtf16ToUtf8Partial(exact.data(), exact.size(),
                                                                      out.data(), room, &read);
          ASSERT_LE(written, room);
          EXPECT_EQ(std::string(out.data(), written), expected.substr(0, written));
          if (room == expected.size()) {
            EXPECT_EQ(read, exact.size());
            EXPECT_EQ(written, expected.size());
          }
        }
      }
    }
  }
}

// Byte widening works in blocks of 16: every length and alignment, with bytes above 0x7F, gives
// one zero-extended unit per byte through each entry that widens.
TEST(StringFastPath, WideningAtEveryLengthAndAlignment) {
  std::string all;
  for (int i = 0; i < 80; ++i) {
    all.push_back(char(i * 37 + 11));  // every residue, so bytes on both sides of 0x80
  }
  for (size_t start = 0; start < 4; ++start) {
    for (size_t length = 0; length <= 70; ++length) {
      const std::vector<char> exact(all.begin() + start, all.begin() + start + length);
      std::u16string expected;
      for (char c : exact) {
        expected.push_back(char16_t(uint8_t(c)));
      }
      SCOPED_TRACE(testing::Message() << "start " << start << " length " << length);

      bqString appended(u"kept");
      appended.AppendNarrowText(exact.data(), exact.size());
      EXPECT_EQ(Str(appended), u"kept" + expected);
      bqString assigned(u"replaced");
      assigned.AssignNarrowText(exact.data(), exact.size());
      EXPECT_EQ(Str(assigned), expected);
      bqString latin1(u"kept");
      ASSERT_TRUE(
          AppendLatin1AsUtf16(latin1, exact.data(), exact.size(), 4, ShrinkPolicy::kKeepCapacity));
      EXPECT_EQ(Str(latin1), u"kept" + expected);
      bqCString narrow(exact.data(), exact.size());
      char16_t* block = WidenToNewWideString(narrow);
      EXPECT_EQ(std::u16string(block, length), expected);
      EXPECT_EQ(block[length], 0);
      free(block);
    }
  }

  // Overlapping ranges are widened one byte at a time, front to back.
  char16_t units[40] = {};
  char16_t reference[40] = {};
  memcpy(units, "abcdefghijklmnopqrst", 20);
  memcpy(reference, units, sizeof(units));
  const auto* refBytes = reinterpret_cast<const unsigned char*>(reference);
  for (size_t k = 0; k < 20; ++k) {
    reference[5 + k] = refBytes[k];
  }
  halvane::detail::WidenBytes(reinterpret_cast<const char*>(units), 20, units + 5);
  EXPECT_EQ(std::u16string(units, 40), std::u16string(reference, 40));
}

}  // namespace
