/*
 * Checks how new strings choose their storage, who owns the characters, and what happens when a
 * length or an allocation is refused. RepOf reduces a string to a storage class so that tables of
 * lengths can be compared with the class and flag bits they must produce. Strings are built by
 * copying text, by handing over a malloc buffer, or by filling a StringChars and finishing it.
 * Failure tests inject allocation failures through a process-wide hook, which must be switched off
 * again before other work goes on.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "gtest/gtest.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/tests/StringHeapFixture.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/bqTSubstring.h"

namespace js {
namespace {

using test::Chars;
using test::StringHeap;

// Static stands for cells shared through the runtime. The two heap classes differ in the buffer: a
// plain malloc block or a reference-counted StringBuffer.
enum class Rep { Static, ThinInline, FatInline, HeapMalloc, HeapShared };

// The order of the tests matters. Shared cells are picked out first, whatever their storage. Fat
// inline comes before inline because a fat inline string also carries the inline bits (0x4D0
// contains 0x450), so the reverse order would report it as thin.
Rep RepOf(StringHeap& aHeap, const JSString* aString) {
  if (aString->IsPermanentAtom() || aString == aHeap.rt()->emptyString) return Rep::Static;
  if (aString->IsFatInline()) return Rep::FatInline;
  if (aString->IsInline()) return Rep::ThinInline;
  return aString->HasSharedBuffer() ? Rep::HeapShared : Rep::HeapMalloc;
}

// Repeats seven consecutive units starting at aFirst, so from U+0100 the text stays between U+0100
// and U+0106 and cannot be narrowed.
std::u16string Text(size_t aLength, char16_t aFirst) {
  std::u16string text;
  for (size_t i = 0; i < aLength; ++i) text.push_back(char16_t(aFirst + i % 7));
  return text;
}

TEST(StringCreation, LengthPicksRepresentation) {
  StringHeap heap;
  struct Case {
    bool latin1;
    size_t length;
    Rep rep;
    uint32_t flags;
  };
  // Rows sit on both sides of each limit. Inline limits are equal in bytes for both widths: 16
  // Latin-1 or 8 two-byte characters for thin, 24 or 12 for fat. The shared buffer limit counts
  // the terminator: 513 Latin-1 characters need 514 bytes and 256 two-byte ones also need 514,
  // both plain malloc, while 515 and 516 bytes go to a shared buffer. In matching rows, Latin-1
  // adds 0x400 to the flags.
  const Case cases[] = {
      {true, 0, Rep::Static, 0},         {true, 1, Rep::Static, 0},
      {true, 2, Rep::Static, 0},         {true, 3, Rep::ThinInline, 0x450},
      {true, 16, Rep::ThinInline, 0x450}, {true, 17, Rep::FatInline, 0x4D0},
      {true, 24, Rep::FatInline, 0x4D0},  {true, 25, Rep::HeapMalloc, 0x410},
      {true, 513, Rep::HeapMalloc, 0x410}, {true, 514, Rep::HeapShared, 0x1410},
      {false, 1, Rep::ThinInline, 0x50},  {false, 8, Rep::ThinInline, 0x50},
      {false, 9, Rep::FatInline, 0xD0},   {false, 12, Rep::FatInline, 0xD0},
      {false, 13, Rep::HeapMalloc, 0x10}, {false, 256, Rep::HeapMalloc, 0x10},
      {false, 257, Rep::HeapShared, 0x1010},
  };
  for (const Case& c : cases) {
    // Latin-1 text from "a"; UTF-16 text above 255 so that it is never deflated.
    std::u16string text = Text(c.length, c.latin1 ? u'a' : u'\u0100');
    JSString* s;
    if (c.latin1) {
      std::string narrow(text.begin(), text.end());
      s = NewStringCopyLatin1(heap.cx(), reinterpret_cast<const Latin1Char*>(narrow.data()),
                              narrow.size(), InitialHeap::Tenured);
    } else {
      s = NewStringCopyTwoByte(heap.cx(), text.data(), text.size(), InitialHeap::Tenured);
    }
    ASSERT_NE(s, nullptr) << c.length;
    EXPECT_EQ(RepOf(heap, s), c.rep) << c.latin1 << " " << c.length;
    // Static rows state no flags to compare, since those cells were set up with the runtime and
    // not by this call.
    if (c.rep != Rep::Static) {
      EXPECT_EQ(s->Flags(), c.flags) << c.latin1 << " " << c.length;
    }
    EXPECT_EQ(Chars(s), text) << c.latin1 << " " << c.length;
    if (c.rep == Rep::HeapShared) {
      // The buffer header is recovered from the character pointer, so this is valid only for
      // characters that really sit in a StringBuffer, hence the check on the row.
      auto* buffer = halvane::StringBuffer::FromData(s->RawChars());
      size_t width = c.latin1 ? 1 : 2;
      EXPECT_EQ(buffer->StorageSize(), (c.length + 1) * width);
      // One reference: the creating code must not keep a second one after handing the buffer to
      // the string.
      EXPECT_EQ(buffer->RefCount(), 1u);
      const char* end = static_cast<const char*>(s->RawChars()) + c.length * width;
      // Compares one zero byte for Latin-1 and two for UTF-16, so the terminator has the width of
      // the text.
      EXPECT_EQ(memcmp(end, "\0\0", width), 0);
    }
  }
}

TEST(StringCreation, StaticStringsAreSharedCells) {
  StringHeap heap;
  JSString* ab = NewStringCopyLatin1(heap.cx(), reinterpret_cast<const Latin1Char*>("ab"), 2);
  // The two-character table is a flat 64 by 64 grid indexed by the codes of the first and second
  // character. Comparing pointers proves that the existing cell was returned, not an equal copy.
  EXPECT_EQ(ab, heap.rt()->staticStrings->length2[StaticStrings::SmallCharIndex('a') * 64 +
                                                  StaticStrings::SmallCharIndex('b')]);
  // "!" has no small-character code.
  JSString* bang = NewStringCopyLatin1(heap.cx(), reinterpret_cast<const Latin1Char*>("a!"), 2);
  EXPECT_TRUE(bang->IsInline());
  EXPECT_FALSE(bang->IsAtom());
  // "7" is both the one-character string and the integer string, with its index cached.
  JSAtom* seven = heap.rt()->staticStrings->unit['7'];
  EXPECT_EQ(seven, heap.rt()->staticStrings->integer[7]);
  EXPECT_TRUE(seven->IsIndexAtom());
  EXPECT_TRUE(seven->HasIndexValue());
  EXPECT_EQ(seven->IndexValue(), 7u);
  // The mask tests only these bits, so other flags on the cell do not affect the result.
  EXPECT_EQ(seven->Flags() & 0x8108u, 0x8108u);
  // A UTF-16 copy of units below 256 is stored as Latin-1.
  std::u16string wide = Text(20, u'a');
  // Twenty units exceed the 12 that fit inline as UTF-16 but not the 24 that fit as Latin-1, so
  // narrowing also saves the heap buffer. The flags are those of the 17 to 24 character rows
  // above.
  JSString* deflated = NewStringCopyTwoByte(heap.cx(), wide.data(), wide.size());
  EXPECT_EQ(deflated->Flags(), 0x4D0u);
  EXPECT_EQ(Chars(deflated), wide);
}

TEST(StringCreation, LengthBeyondMaximumIsOverflowInEveryFamily) {
  StringHeap heap;
  const size_t kTooLong = JSString::kMaxLength + 1;
  static const Latin1Char kLatin1[4] = {'x', 'y', 'z', 'w'};
  static const char16_t kTwoByte[4] = {0x100, 0x101, 0x102, 0x103};
  // The text is never read: the length is refused first.
  EXPECT_EQ(NewStringCopyLatin1(heap.cx(), kLatin1, kTooLong), nullptr);
  // takeError also clears the exception, so each call in this test starts with none pending and
  // its error cannot be left over from the one before.
  EXPECT_EQ(heap.takeError(), uint32_t(JSMSG_ALLOC_OVERFLOW));
  EXPECT_EQ(NewStringCopyTwoByte(heap.cx(), kTwoByte, kTooLong), nullptr);
  EXPECT_EQ(heap.takeError(), uint32_t(JSMSG_ALLOC_OVERFLOW));
  // Forbidding collection does not silence the error: an overflow is still reported on the
  // context.
  EXPECT_EQ((NewStringCopyNDontDeflate<AllowGC::No>(heap.cx(), kLatin1, kTooLong)), nullptr);
  EXPECT_EQ(heap.takeError(), uint32_t(JSMSG_ALLOC_OVERFLOW));
  EXPECT_EQ(NewStringDeflated(heap.cx(), kTwoByte, kTooLong), nullptr);
  EXPECT_EQ(heap.takeError(), uint32_t(JSMSG_ALLOC_OVERFLOW));
  auto* owned = static_cast<Latin1Char*>(js_malloc(4));
  EXPECT_EQ(NewStringDontDeflate(heap.cx(), owned, kTooLong), nullptr);  // and freed
  EXPECT_EQ(heap.takeError(), uint32_t(JSMSG_ALLOC_OVERFLOW));
}

TEST(StringCreation, Utf8MatchesTheTreeConverter) {
  StringHeap heap;
  const char* valid[] = {
      "",
      "q",
      "plain ascii text longer than an inline string",
      "caf\xC3\xA9",
      "\xC3\xA9t\xC3\xA9 \xC3\xA0 la plage, tout en Latin-1 et assez long",
      "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80 astral",
  };
  for (const char* text : valid) {
    bqAutoString expected;
    // This independent conversion supplies the expected text, so the table needs no UTF-16
    // spelling of its own.
    AssignUtf8AsUtf16(expected, std::span<const char>(text, strlen(text)));
    JSString* s = NewStringCopyUTF8N(heap.cx(), std::span<const char>(text, strlen(text)));
    ASSERT_NE(s, nullptr) << text;
    EXPECT_EQ(Chars(s), std::u16string(expected.Data(), expected.Length())) << text;
    bool latin1 = true;
    // One unit above 0xFF makes the whole string two-byte: the surrogates of U+1F600 do so
    // although the rest of that text is ASCII. Empty text leaves the flag true, so it must be
    // Latin-1.
    for (size_t i = 0; i < expected.Length(); ++i) latin1 &= expected.Data()[i] <= 0xFF;
    EXPECT_EQ(s->HasLatin1Chars(), latin1) << text;
  }
  // Malformed text is an error rather than a lossy string.
  const char* malformed[] = {
      "bad \xC3\x28 sequence",
      "truncated \xE2\x82",
      "\xFF\xFE lone bytes",
      "\xED\xA0\x80 encoded surrogate",
  };
  // The rows cover a lead byte followed by a byte that is no continuation, a sequence cut off
  // before its third byte, bytes that cannot occur in UTF-8, and a surrogate encoded as three
  // bytes.
  for (const char* text : malformed) {
    EXPECT_EQ(NewStringCopyUTF8N(heap.cx(), std::span<const char>(text, strlen(text))), nullptr)
        << text;
    EXPECT_EQ(heap.takeError(), uint32_t(JSMSG_MALFORMED_UTF8_CHAR)) << text;
  }
}

TEST(StringCreation, HandedOverBuffersAreNeverLeaked) {
  StringHeap heap;
  // Each routine runs with the k-th string allocation failing, for every k until none fails;
  // AddressSanitizer reports any buffer that a failing path drops.
  using Make = JSString* (*)(JSContext*);
  // Each maker allocates its own input, because a call may consume the buffer even when it fails
  // and the loop below repeats it. The lambdas capture nothing, which lets them convert to plain
  // function pointers.
  const Make makers[] = {
      [](JSContext* aCx) -> JSString* {
        auto* chars = static_cast<Latin1Char*>(js_malloc(600));
        memset(chars, 'a', 600);
        return NewStringDontDeflate(aCx, chars, 600);
      },
      [](JSContext* aCx) -> JSString* {
        auto* chars = static_cast<char16_t*>(js_malloc(600 * 2));
        for (size_t i = 0; i < 600; ++i) chars[i] = u'b';
        return NewString(aCx, chars, 600);  // narrowed into a new buffer
      },
      [](JSContext* aCx) -> JSString* {
        auto* chars = static_cast<char16_t*>(js_malloc(40 * 2));
        for (size_t i = 0; i < 40; ++i) chars[i] = u'\u0416';
        // U+0416 cannot be narrowed and 40 units are too long for inline storage, so this covers a
        // two-byte buffer that stays on the heap.
        return NewString(aCx, chars, 40);
      },
      [](JSContext* aCx) -> JSString* {
        auto* chars = static_cast<char16_t*>(js_malloc(2 * 2));
        chars[0] = u'x';
        chars[1] = u'y';
        return NewString(aCx, chars, 2);  // a static string; the buffer is freed
      },
      [](JSContext* aCx) -> JSString* {
        // At 701 bytes with its terminator, this text is above the shared buffer limit seen in the
        // length table.
        std::string text(700, 'c');
        return NewStringCopyLatin1(aCx, reinterpret_cast<const Latin1Char*>(text.data()),
                                   text.size());
      },
      [](JSContext* aCx) -> JSString* {
        // The leading U+0416 makes the whole string two-byte, so the decoded text needs a wide
        // heap buffer.
        std::string text = "\xD0\x96 and more than inline text for a heap buffer";
        return NewStringCopyUTF8N(aCx, std::span<const char>(text.data(), text.size()));
      },
      [](JSContext* aCx) -> JSString* {
        std::u16string text(300, u'\u0416');
        return static_cast<JSString*>(AllocateAtom(aCx, text.data(), text.size(), false, 7));
      },
  };
  for (Make make : makers) {
    // k counts the allocations allowed before one fails. A maker with two allocations fails at k =
    // 0 and k = 1, then succeeds at k = 2 and ends the loop.
    for (size_t k = 0;; ++k) {
      detail::FailStringAllocationAfterForTesting(k);
      JSString* s = make(heap.cx());
      // Read before the injection is switched off, so that it describes this run. Switching off
      // comes before the checks, so nothing later hits the armed failure.
      bool failed = detail::StringAllocationFailureFired();
      detail::FailStringAllocationAfterForTesting(SIZE_MAX);
      if (!failed) {
        EXPECT_NE(s, nullptr);
        break;
      }
      EXPECT_EQ(s, nullptr) << k;
      // Clears whatever the failed run left pending, so the next attempt starts without an
      // exception.
      heap.cx()->ClearExceptionIfThrowing();
    }
  }
}

TEST(StringCreation, OwnedCharsAreChargedToTheZone) {
  StringHeap heap;
  size_t before = heap.zone()->mallocHeapSize.load();
  std::u16string text = Text(100, u'\u0400');
  JSString* s = NewStringCopyTwoByte(heap.cx(), text.data(), text.size(), InitialHeap::Tenured);
  // 100 units of two bytes. The charge covers the characters without a terminator, and it is
  // measured as a difference because the zone may already carry other charges.
  EXPECT_EQ(heap.zone()->mallocHeapSize.load() - before, 200u);
  EXPECT_EQ(OwnedCharsSize(s), 200u);
  FinalizeString(s);
  EXPECT_EQ(heap.zone()->mallocHeapSize.load(), before);
}

TEST(StringCreation, AtomsPickTheirCell) {
  StringHeap heap;
  struct Case {
    const char* text;
    uint32_t flags;
  };
  // Atoms leave inline storage earlier than other strings: 20 characters still fit, 21 go to the
  // heap, while a plain Latin-1 string stays inline up to 24. Both values are the plain string
  // flags of the length table with 0x8 added.
  const Case cases[] = {
      {"twenty-chars-exactly", 0x4D8},
      {"twenty-one-characters", 0x418},
  };
  for (const Case& c : cases) {
    HashNumber hash = AtomHash(reinterpret_cast<const Latin1Char*>(c.text), strlen(c.text));
    // The text pointer does not carry its width here; the true argument says that it is one byte
    // per character.
    JSAtom* atom = AllocateAtom(heap.cx(), c.text, strlen(c.text), true, hash);
    ASSERT_NE(atom, nullptr);
    EXPECT_EQ(atom->Flags(), c.flags) << c.text;
    EXPECT_EQ(atom->Hash(), hash) << c.text;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(atom->Latin1Chars()), atom->Length()),
              c.text);
  }
  // Atomizing through the runtime finds the same cell again.
  JSAtom* a = Atomize(heap.cx(), "a longer atom text", 18);
  EXPECT_EQ(Atomize(heap.cx(), "a longer atom text", 18), a);
}

TEST(StringBuilderChars, GrowthKeepsTheTextAndTheBufferKind) {
  StringHeap heap;
  using Kind = OwnedChars::Kind;
  // Each row: allocate aFirst characters, write them, grow to aSecond, write the rest, finish.
  struct Case {
    size_t first;
    size_t second;
    Kind afterAlloc;
    Kind afterRealloc;
    Rep rep;
  };
  // The buffer kind is chosen at the first heap allocation and then kept. Growing from 100 to 600
  // stays a malloc buffer, although a fresh copy of 600 characters would get a shared one. Going
  // from 10 to 24 never leaves the inline room.
  const Case cases[] = {
      {10, 24, Kind::None, Kind::None, Rep::FatInline},
      {20, 100, Kind::None, Kind::Malloc, Rep::HeapMalloc},  // inline room copied out
      {100, 600, Kind::Malloc, Kind::Malloc, Rep::HeapMalloc},
      {600, 1000, Kind::SharedBuffer, Kind::SharedBuffer, Rep::HeapShared},
  };
  for (const Case& c : cases) {
    StringChars<Latin1Char> chars;
    ASSERT_TRUE(chars.maybeAlloc(heap.cx(), c.first));
    EXPECT_EQ(chars.owned().kind(), c.afterAlloc) << c.first;
    for (size_t i = 0; i < c.first; ++i) chars.data()[i] = Latin1Char('a' + i % 26);
    // The middle argument is the number of characters already written, which the new storage must
    // keep.
    ASSERT_TRUE(chars.maybeRealloc(heap.cx(), c.first, c.second));
    EXPECT_EQ(chars.owned().kind(), c.afterRealloc) << c.first;
    // data() is asked for again after growing, as the text may have moved from the inline room or
    // to another block.
    for (size_t i = c.first; i < c.second; ++i) chars.data()[i] = Latin1Char('a' + i % 26);
    JSString* s = chars.toStringDontDeflate(heap.cx(), c.second);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(RepOf(heap, s), c.rep) << c.first;
    std::u16string expected;
    for (size_t i = 0; i < c.second; ++i) expected.push_back(char16_t('a' + i % 26));
    EXPECT_EQ(Chars(s), expected) << c.first;
    if (c.rep == Rep::HeapShared) {
      const auto* buffer = halvane::StringBuffer::FromData(s->Latin1Chars());
      EXPECT_EQ(buffer->RefCount(), 1u);
      // The loops above write only the characters, so the terminator has to come from StringChars.
      EXPECT_EQ(s->Latin1Chars()[c.second], 0);
    }
    if (c.rep == Rep::HeapMalloc || c.rep == Rep::HeapShared) {
      EXPECT_TRUE(chars.owned().empty());  // the string owns the buffer now
    }
  }
}

TEST(StringBuilderChars, ShortTextsBecomeStaticOrInlineStrings) {
  StringHeap heap;
  struct Case {
    std::u16string text;
    bool nonStatic;
    Rep rep;
    bool latin1;
  };
  // The two "ab" rows differ only in the request for a non-static string, which gives a new cell
  // in place of the shared one. "a!" has no shared cell, so it becomes inline without being asked.
  // Ten units are past the thin limit of 8 and within the fat limit of 12.
  const Case cases[] = {
      {u"", false, Rep::Static, true},
      {u"ab", false, Rep::Static, true},
      {u"ab", true, Rep::ThinInline, false},  // UTF-16 stays UTF-16 without deflation
      {u"a!", false, Rep::ThinInline, false},
      {u"\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416", false, Rep::FatInline,
       false},
  };
  for (const Case& c : cases) {
    StringChars<char16_t> chars;
    // The empty row asks for zero characters, which must succeed and still allow finishing the
    // string.
    ASSERT_TRUE(chars.maybeAlloc(heap.cx(), c.text.size()));
    memcpy(chars.data(), c.text.data(), c.text.size() * 2);
    JSString* s = c.nonStatic ? chars.toStringDontDeflateNonStatic(heap.cx(), c.text.size())
                              : chars.toStringDontDeflate(heap.cx(), c.text.size());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(RepOf(heap, s), c.rep);
    EXPECT_EQ(Chars(s), c.text);
    // Static cells are left out because their width does not follow from the UTF-16 input.
    if (c.rep != Rep::Static) {
      EXPECT_EQ(s->HasLatin1Chars(), c.latin1);
    }
  }
}

TEST(StringBuilderChars, FailuresReportAndFreeTheOldBuffer) {
  StringHeap heap;
  StringChars<char16_t> chars;
  // The refused request leaves the object usable: the next allocation on it succeeds.
  EXPECT_FALSE(chars.maybeAlloc(heap.cx(), JSString::kMaxLength + 1));
  EXPECT_EQ(heap.takeError(), uint32_t(JSMSG_ALLOC_OVERFLOW));
  ASSERT_TRUE(chars.maybeAlloc(heap.cx(), 50));
  EXPECT_FALSE(chars.maybeRealloc(heap.cx(), 50, JSString::kMaxLength + 1));
  EXPECT_EQ(heap.takeError(), uint32_t(JSMSG_ALLOC_OVERFLOW));
  EXPECT_EQ(chars.owned().kind(), OwnedChars::Kind::Malloc);  // an overflow changes nothing
  // A failed reallocation of either buffer kind frees the buffer (AddressSanitizer would
  // report it lost) and leaves the inline room in use.
  for (size_t start : {size_t(50), size_t(300)}) {
    StringChars<char16_t> grown;
    ASSERT_TRUE(grown.maybeAlloc(heap.cx(), start));
    // Zero makes the very next string allocation fail, which is the one inside maybeRealloc, since
    // the first buffer already exists.
    detail::FailStringAllocationAfterForTesting(0);
    EXPECT_FALSE(grown.maybeRealloc(heap.cx(), start, 2000));
    detail::FailStringAllocationAfterForTesting(SIZE_MAX);
    heap.cx()->ClearExceptionIfThrowing();
    EXPECT_TRUE(grown.owned().empty()) << start;
  }
}

}  // namespace
}  // namespace js
