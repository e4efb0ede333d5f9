/*
 * Exercises string comparison, array index parsing, stable access to characters, and encoding to
 * UTF-8 and Latin-1. Tests that need string cells build their own StringHeap, which supplies the
 * context and has to outlive the strings made from it. Much of the coverage comes from pairing
 * representations: one-byte against two-byte text, inline against heap characters, and ropes
 * against linear strings. Results are checked by content and, where borrowing matters, by address.
 */
#include <string.h>

#include <string>

#include "gtest/gtest.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/StringCompare.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/tests/StringHeapFixture.h"

namespace js {
namespace {

using test::StringHeap;

// Picks the narrowest width: a single unit above 0xFF makes the whole string two-byte. Otherwise
// each unit fits one byte and narrowing loses nothing. Empty text becomes Latin-1.
JSString* Make(StringHeap& aHeap, const std::u16string& aText) {
  for (char16_t c : aText) {
    if (c > 0xFF) return aHeap.twoByte(aText);
  }
  return aHeap.latin1(std::string(aText.begin(), aText.end()));
}

TEST(StringCompare, OrderingAndEqualityAcrossWidths) {
  StringHeap heap;
  struct Case {
    std::u16string a, b;
    int32_t order;
  };
  // The expected order is an exact number, not just a sign. It is the gap between the first units
  // that differ, such as 0xE9 - 0x119 = -48 for a Latin-1 string against a two-byte one, and -1
  // where the left text is a prefix one character shorter.
  const Case cases[] = {
      {u"ab", u"abc", -1},
      {u"b", u"a", 1},
      {u"a", u"a", 0},
      {u"\u00E9t\u00E9", u"\u00E9t\u00E9", 0},
      {u"caf\u00E9", u"caf\u0119", 0xE9 - 0x119},
      {u"\u4E2D", u"z", 0x4E2D - 'z'},
      {u"", u"x", -1},
  };
  for (const Case& c : cases) {
    JSString* a = Make(heap, c.a);
    JSString* b = Make(heap, c.b);
    int32_t order;
    // The returned bool tells whether the comparison could be carried out; the answer itself
    // arrives through the last argument.
    ASSERT_TRUE(CompareStrings(heap.cx(), a, b, &order));
    EXPECT_EQ(order, c.order);
    bool equal;
    ASSERT_TRUE(EqualStrings(heap.cx(), a, b, &equal));
    EXPECT_EQ(equal, c.order == 0);
    EXPECT_EQ(CompareChars(c.a.data(), c.a.size(), b), c.order);
  }
  // A Latin-1 "a" and a UTF-16 "a" (made without deflation) compare equal.
  const char16_t wideA[] = {u'a', u'b', u'c', u'd'};
  JSString* wide = NewStringCopyNonStatic<AllowGC::Yes>(heap.cx(), wideA, 4);
  // Guards the set-up: if this copy were Latin-1, the two checks below would compare equal widths
  // and miss the mixed path.
  ASSERT_FALSE(wide->HasLatin1Chars());
  EXPECT_TRUE(EqualStrings(wide, heap.latin1("abcd")));
  EXPECT_EQ(CompareStrings(wide, heap.latin1("abcd")), 0);
  // Ropes are flattened for the comparison.
  JSString* rope = ConcatStrings(heap.cx(), heap.latin1(std::string(20, 'q')), heap.latin1(std::string(20, 'r')));
  bool equal;
  ASSERT_TRUE(EqualStrings(heap.cx(), rope, heap.latin1(std::string(20, 'q') + std::string(20, 'r')), &equal));
  EXPECT_TRUE(equal);
  // Two distinct atoms are unequal without a look at their characters.
  JSAtom* x = Atomize(heap.cx(), "same-length-1", 13);
  // Same length and a difference only in the last character, so a length check alone cannot tell
  // the two apart.
  JSAtom* y = Atomize(heap.cx(), "same-length-2", 13);
  EXPECT_FALSE(EqualStrings(x, y));
  EXPECT_TRUE(StringEqualsAscii(x, "same-length-1"));
  EXPECT_TRUE(StringIsAscii(x));
  EXPECT_FALSE(StringIsAscii(heap.latin1("caf\xE9")));
}

TEST(StringCompare, IndexStrings) {
  struct Case {
    const char* text;
    bool index;
    uint32_t value;
  };
  // The largest index is 4294967294, one below the 32-bit maximum. 4294967300 would wrap to 4 in
  // 32-bit arithmetic, so overflow must be detected while digits are added. A leading zero is
  // refused because an index has only one spelling.
  const Case cases[] = {
      {"0", true, 0},          {"7", true, 7},
      {"4294967294", true, 4294967294u}, {"4294967295", false, 0},
      {"4294967300", false, 0}, {"01", false, 0},
      {"12a", false, 0},       {"429496729", true, 429496729},
      {"3999999999", true, 3999999999u},
  };
  for (const Case& c : cases) {
    // The starting value matches no row, so a call that accepts the text but forgets to store the
    // number is caught.
    uint32_t value = 12345;
    bool index = CheckStringIsIndex(reinterpret_cast<const Latin1Char*>(c.text), strlen(c.text),
                                    &value);
    EXPECT_EQ(index, c.index) << c.text;
    if (c.index) {
      EXPECT_EQ(value, c.value) << c.text;
    }
    std::u16string wide(c.text, c.text + strlen(c.text));
    EXPECT_EQ(CheckStringIsIndex(wide.data(), wide.size(), &value), c.index) << c.text;
  }
}

TEST(StringCompare, StableCharsBorrowOrCopy) {
  StringHeap heap;
  JSString* shortString = heap.latin1("inline text");
  {
    AutoStableStringChars stable;
    ASSERT_TRUE(stable.init(heap.cx(), shortString));
    // Eleven characters live inside the string cell itself. A pointer to them would go stale if
    // the cell moved, so they are copied.
    EXPECT_TRUE(stable.ownsChars());
    EXPECT_NE(static_cast<const void*>(stable.latin1Chars()), shortString->RawChars());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stable.latin1Chars()), stable.length()),
              "inline text");
  }
  JSString* longString = heap.latin1(std::string(200, 'z'));
  // At 100 characters the slice is too long for inline storage, so it points into the buffer of
  // longString.
  JSString* window = NewDependentString(heap.cx(), longString, 10, 100);
  {
    AutoStableStringChars stable;
    ASSERT_TRUE(stable.init(heap.cx(), window));
    EXPECT_FALSE(stable.ownsChars());
    EXPECT_EQ(static_cast<const void*>(stable.latin1Chars()), window->RawChars());
    // The object holds the base string rather than the slice, since the base owns the borrowed
    // characters.
    EXPECT_EQ(stable.string(), longString);
    EXPECT_TRUE(window->IsDependedOn());
  }
  {
    AutoStableStringChars stable;
    // Asking for two-byte characters of a Latin-1 string forces a widened copy, even though the
    // original has a heap buffer.
    ASSERT_TRUE(stable.initTwoByte(heap.cx(), longString));
    ASSERT_TRUE(stable.isTwoByte());
    EXPECT_EQ(stable.twoByteChars()[199], u'z');
    // Ownership leaves the object here: with owned set, the caller has to free the characters.
    AutoStableStringChars::TakenChars taken = stable.takeChars();
    EXPECT_TRUE(taken.owned);
    EXPECT_EQ(taken.length, 200u);
    js_free(const_cast<void*>(taken.chars));
  }
}

TEST(StringCompare, Utf8IntoABoundedBufferKeepsCodePointsWhole) {
  StringHeap heap;
  // U+D83D U+DE00 split over two leaves is one four-byte sequence.
  JSString* left = heap.twoByte(u"\u4E2Dx\U0001F600"  u"abcdefghij\xD83D");
  JSString* right = heap.twoByte(u"\xDE00tail\u4E2D");
  JSString* rope = ConcatStrings(heap.cx(), left, right);
  ASSERT_TRUE(rope->IsRope());
  // 29 bytes for 21 UTF-16 units. The literal is split after \x80 because a hex escape would
  // otherwise swallow the "a" that follows.
  std::string full = "\xE4\xB8\xADx\xF0\x9F\x98\x80" "abcdefghij\xF0\x9F\x98\x80tail\xE4\xB8\xAD";
  struct Case {
    size_t capacity;
    size_t read;
    size_t written;
  };
  // The read count is in UTF-16 units and the written count in bytes. With 21 bytes, 14 units fill
  // 18 and the next pair needs 4, so 3 bytes stay unused; with 22 the pair fits, giving 16 units
  // read.
  const Case cases[] = {
      {100, left->Length() + right->Length(), full.size()},
      {2, 0, 0},                       // the first character needs 3 bytes
      {5, 2, 4},                       // U+4E2D "x", not half of U+1F600
      {8, 4, 8},
      {21, 14, 18},                    // stops before the pair across the leaves
      {22, 16, 22},
  };
  for (const Case& c : cases) {
    std::string buffer(c.capacity, '\0');
    auto result = EncodeStringToUTF8Partial(rope, buffer.data(), c.capacity);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->read, c.read) << c.capacity;
    EXPECT_EQ(result->written, c.written) << c.capacity;
    EXPECT_EQ(buffer.substr(0, result->written), full.substr(0, c.written)) << c.capacity;
  }
  // A lead surrogate at the very end becomes U+FFFD.
  JSString* dangling = heap.twoByte(u"\u4E2Dabcdefghijklmnop\xD800");
  char out[64];
  auto result = EncodeStringToUTF8Partial(dangling, out, sizeof(out));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(std::string(out, result->written), "\xE4\xB8\xAD" "abcdefghijklmnop\xEF\xBF\xBD");
  // The lone surrogate counts as one unit read although its replacement takes three bytes.
  EXPECT_EQ(result->read, dangling->Length());
}

TEST(StringCompare, EncodeToLatin1) {
  StringHeap heap;
  JSString* rope = ConcatStrings(heap.cx(), heap.latin1(std::string(20, 'e')),
                                 heap.twoByte(u"\u0141ast of twelve"));
  char* out = EncodeStringToLatin1(heap.cx(), rope);
  ASSERT_NE(out, nullptr);
  // Units are cut to their low byte, so U+0141 becomes 0x41, "A". The result is null-terminated,
  // which this std::string conversion relies on.
  EXPECT_EQ(std::string(out), std::string(20, 'e') + "\x41" "ast of twelve");
  js_free(out);
}

}  // namespace
}  // namespace js
