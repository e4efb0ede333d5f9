/*
 * Exercises the embedding's string functions on a live context, from creation, external and
 * adopted buffers and atoms to UTF-8 encoding, ropes and comparison. The tests share the fixture's
 * context mCx, and many results pass through Utf8Of, which turns an engine string into a
 * std::string that can be compared. Cases that differ only in data sit in tables of rows walked by
 * a loop. Some output variables start at the opposite of the expected value, so a call that leaves
 * them unwritten fails the check.
 */
#include "js/src/public/StringAPI.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "js/src/public/ExceptionAPI.h"
#include "js/src/vm/Atoms.h"
#include "js/src/tests/EmbeddingTestSupport.h"

namespace {


// The encoder hands back a heap buffer that the caller releases with js_free, so the text is
// copied first. A failed encoding gives "<null>", a readable mismatch, instead of building a
// std::string from a null pointer.
std::string Utf8Of(JSContext* aCx, JSString* aString) {
  char* bytes = JS::EncodeStringToUTF8(aCx, aString);
  if (!bytes) return "<null>";
  std::string text(bytes);
  js_free(bytes);
  return text;
}

using StringAPITest = js::test::GlobalTest;

// Text whose units all fit in one byte must be stored as Latin-1 whatever the source encoding; a
// single unit above 0xff keeps the whole string two-byte. In kWide the last unit is 0xe9, so it is
// deflated and comes back as UTF-8 c3 a9, while the Greek letters start at U+03B1 and stay wide.
TEST_F(StringAPITest, CreatorsPickTheNarrowestForm) {
  static const char16_t kWide[] = u"caf\u00e9";
  static const char16_t kGreek[] = u"\u03b1\u03b2\u03b3 long enough to be on the heap";
  struct Row {
    const char* name;
    JSString* (*make)(JSContext*);
    bool latin1;
    const char* utf8;
  };
  const Row rows[] = {
      {"latin1", [](JSContext* cx) { return JS::NewStringCopyLatin1Z(cx, "plain text"); }, true,
       "plain text"},
      {"latin1 null", [](JSContext* cx) { return JS::NewStringCopyLatin1Z(cx, nullptr); }, true,
       ""},
      {"two-byte deflated",
       [](JSContext* cx) { return JS::NewStringCopyTwoByte(cx, kWide, 4); }, true, "caf\xc3\xa9"},
      {"two-byte kept wide",
       [](JSContext* cx) { return JS::NewStringCopyWideCString(cx, kGreek); }, false,
       "\xce\xb1\xce\xb2\xce\xb3 long enough to be on the heap"},
      {"two-byte empty without chars",
       [](JSContext* cx) { return JS::NewStringCopyTwoByte(cx, nullptr, 0); }, true, ""},
      {"wide null", [](JSContext* cx) { return JS::NewStringCopyWideCString(cx, nullptr); }, true,
       ""},
      {"utf-8 ascii", [](JSContext* cx) { return JS::NewStringCopyUTF8Z(cx, "ascii only"); },
       true, "ascii only"},
      {"utf-8 latin-1 range",
       [](JSContext* cx) { return JS::NewStringCopyUTF8Z(cx, "na\xc3\xafve"); }, true,
       "na\xc3\xafve"},
      {"utf-8 beyond latin-1",
       [](JSContext* cx) { return JS::NewStringCopyUTF8Z(cx, "\xe2\x82\xac and \xf0\x9f\x98\x80"); },
       false, "\xe2\x82\xac and \xf0\x9f\x98\x80"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JSString* str = row.make(mCx);
    ASSERT_NE(str, nullptr);
    EXPECT_EQ(str->HasLatin1Chars(), row.latin1);
    EXPECT_EQ(Utf8Of(mCx, str), row.utf8);
  }
  // A null source gives the runtime's shared empty string itself, so addresses are compared, not
  // contents.
  EXPECT_EQ(JS::NewStringCopyLatin1Z(mCx, nullptr), JS::EmptyStringOfRuntime(mCx));
}

// kChars has four characters while the claimed length is one past the maximum, so the length check
// must come before any copy, or the call would read beyond the array.
TEST_F(StringAPITest, LengthLimitGivesAllocationSizeOverflow) {
  static const Latin1Char kChars[4] = {'a', 'b', 'c', 'd'};
  struct CountingCallbacks final : JS::ExternalStringCallbacks {
    void finalize(char16_t*) const override {}
    void finalize(Latin1Char*) const override {}
    size_t sizeOfBuffer(const char16_t*, size_t (*)(const void*)) const override { return 0; }
    size_t sizeOfBuffer(const Latin1Char*, size_t (*)(const void*)) const override { return 0; }
  } callbacks;
  // Starts as true so that the check below proves the refused call wrote false: the caller still
  // owns the buffer.
  bool external = true;
  // Lengths only: none of these gets as far as reading the characters.
  EXPECT_EQ(JS::NewStringCopyLatin1(mCx, kChars, JS::kMaxStringLength + 1), nullptr);
  EXPECT_EQ(PendingExceptionText(), "InternalError: allocation size overflow");
  EXPECT_EQ(JS::NewExternalLatin1String(mCx, kChars, JS::kMaxStringLength + 1, &callbacks,
                                        &external),
            nullptr);
  EXPECT_FALSE(external);
  EXPECT_EQ(PendingExceptionText(), "InternalError: allocation size overflow");
}

// Counts finalizations; the characters are the test's own static text.
struct CountingCallbacks final : JS::ExternalStringCallbacks {
  mutable int finalized = 0;
  void finalize(char16_t*) const override { ++finalized; }
  void finalize(Latin1Char*) const override { ++finalized; }
  size_t sizeOfBuffer(const char16_t*, size_t (*)(const void*)) const override { return 0; }
  size_t sizeOfBuffer(const Latin1Char*, size_t (*)(const void*)) const override { return 0; }
};

TEST_F(StringAPITest, ExternalStringIsFinalizedOnceAfterACollection) {
  static const char16_t kText[] = u"an external string long enough not to be inlined";
  CountingCallbacks callbacks;
  bool external = false;
  JSString* str = JS::NewExternalTwoByteString(mCx, kText, sizeof kText / 2 - 1, &callbacks,
                                               &external);
  ASSERT_NE(str, nullptr);
  ASSERT_TRUE(external);
  EXPECT_TRUE(str->IsExternal());
  EXPECT_EQ(Utf8Of(mCx, str), "an external string long enough not to be inlined");
  // Drops the test's own reference before collecting. The second round would expose a repeated
  // finalizer call, since the count must be exactly 1 after both.
  str = nullptr;
  for (int i = 0; i < 2; ++i) {
    JS::PrepareForFullGC(mCx);
    JS::NonIncrementalGC(mCx, JS::GCOptions::Normal, JS::GCReason::API);
  }
  EXPECT_EQ(callbacks.finalized, 1);

  // A one-character text is a static string: the caller keeps its buffer.
  static const char16_t kShort[] = u"x";
  // external is still true from the first string, so the check below shows that this call wrote
  // false.
  JSString* single = JS::NewExternalTwoByteString(mCx, kShort, 1, &callbacks, &external);
  ASSERT_NE(single, nullptr);
  EXPECT_FALSE(external);
  // Text that is not ASCII is decoded into a copy.
  static const char kUtf8[] = "not ascii: \xc3\xa9 and then some more text";
  JSString* decoded = JS::NewExternalUTF8String(
      mCx, JS::UTF8Chars{kUtf8, kUtf8 + strlen(kUtf8)}, &callbacks, &external);
  ASSERT_NE(decoded, nullptr);
  EXPECT_FALSE(external);
  EXPECT_EQ(Utf8Of(mCx, decoded), kUtf8);
}

// The same text must give one atom whether it arrives as a C string, as counted Latin-1 characters
// or as wide characters. The count 11 is the text without its terminator.
TEST_F(StringAPITest, AtomsAreEqualByPointer) {
  JSAtom* fromC = JS::AtomizeCString(mCx, "atomic name");
  JSAtom* fromLatin1 =
      JS::AtomizeLatin1Chars(mCx, reinterpret_cast<const Latin1Char*>("atomic name"), 11);
  JSAtom* fromWide = JS::AtomizeWideCString(mCx, u"atomic name");
  ASSERT_NE(fromC, nullptr);
  EXPECT_EQ(fromC, fromLatin1);
  EXPECT_EQ(fromC, fromWide);
  JSAtom* pinned = JS::InternPinnedAtom(mCx, "a pinned binding name");
  ASSERT_NE(pinned, nullptr);
  JS::PrepareForFullGC(mCx);
  JS::NonIncrementalGC(mCx, JS::GCOptions::Normal, JS::GCReason::API);
  EXPECT_EQ(JS::AtomizeCString(mCx, "a pinned binding name"), pinned);
}

TEST_F(StringAPITest, AdoptingConstructorsTakeTheBuffer) {
  // Under the address sanitizer a leaked or doubly freed buffer fails the test.
  auto* wide = static_cast<char16_t*>(js_malloc(40 * sizeof(char16_t)));
  for (int i = 0; i < 40; ++i) wide[i] = u'a' + (i % 26);
  JS::OwnedCharsHolder<char16_t> holder(wide);
  JSString* str = JS::NewTwoByteStringAdoptingChars(mCx, holder, 40);
  // The call empties the holder, so the holder's destructor has nothing left to free.
  EXPECT_EQ(holder.get(), nullptr);
  ASSERT_NE(str, nullptr);
  EXPECT_TRUE(str->HasLatin1Chars());
  auto* kept = static_cast<char16_t*>(js_malloc(40 * sizeof(char16_t)));
  for (int i = 0; i < 40; ++i) kept[i] = u'a';
  JS::OwnedCharsHolder<char16_t> keptHolder(kept);
  // These units would fit in Latin-1 as well; this variant keeps them two-byte anyway.
  JSString* wideStr = JS::NewTwoByteStringAdoptingCharsNoDeflate(mCx, keptHolder, 40);
  ASSERT_NE(wideStr, nullptr);
  EXPECT_FALSE(wideStr->HasLatin1Chars());
}

// A surrogate without its partner becomes U+FFFD, bytes ef bf bd, and the unit after it is still
// encoded by itself: d83d followed by z gives the replacement and then z. The proper pair d83d
// de00 joins to U+1F600, the four bytes f0 9f 98 80.
TEST_F(StringAPITest, UTF8EncodingReplacesLoneSurrogates) {
  struct Row {
    const char* name;
    std::u16string text;
    std::string utf8;
  };
  const Row rows[] = {
      {"latin-1 above 0x7f", u"\u00e9\u00ff", "\xc3\xa9\xc3\xbf"},
      {"pair", u"a\xd83d\xde00z", "a\xf0\x9f\x98\x80z"},
      {"lone lead", u"a\xd83dz", "a\xef\xbf\xbdz"},
      {"lone trail", u"a\xde00z", "a\xef\xbf\xbdz"},
      {"lead at the end", u"ab\xd83d", "ab\xef\xbf\xbd"},
      {"two leads", u"\xd800\xd800", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JSString* str = JS::NewStringCopyTwoByte(mCx, row.text.data(), row.text.size());
    ASSERT_NE(str, nullptr);
    EXPECT_EQ(Utf8Of(mCx, str), row.utf8);
    // The computed length must agree with the encoder on replacements too: two lone leads count as
    // 3 + 3 = 6 bytes.
    EXPECT_EQ(JS::GetStringUTF8Length(mCx, str), row.utf8.size());
  }
}

// read counts UTF-16 units and written counts bytes, so the surrogate pair adds 2 to one and 4 to
// the other. With room 3, "ab" takes two bytes and the two-byte U+00E9 no longer fits, leaving one
// byte unused. With room 7 the encoder stops at 4 bytes, because the pair would bring it to 8.
TEST_F(StringAPITest, PartialEncodingNeverSplitsACodePoint) {
  static const char16_t kText[] = u"ab\u00e9\xd83d\xde00";  // 2 + 2 + 4 bytes
  JSString* str = JS::NewStringCopyWideCString(mCx, kText);
  ASSERT_NE(str, nullptr);
  struct Row {
    size_t room;
    size_t read;
    size_t written;
  };
  const Row rows[] = {{0, 0, 0}, {1, 1, 1}, {3, 2, 2}, {4, 3, 4}, {7, 3, 4}, {8, 5, 8}, {20, 5, 8}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.room);
    char buffer[20];
    auto result = JS::EncodeStringToUTF8BufferPartial(mCx, str, std::span<char>(buffer, row.room));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->first, row.read);
    EXPECT_EQ(result->second, row.written);
  }
  // The needed length answers a buffer that was too small.
  EXPECT_EQ(JS::GetStringUTF8Length(mCx, str), 8u);
}

TEST_F(StringAPITest, AccessAndComparison) {
  JSString* left = JS::NewStringCopyLatin1Z(mCx, "concatenated from two ");
  JSString* right = JS::NewStringCopyWideCString(mCx, u"halves, \u0100 wide");
  JSString* rope = JS::ConcatStrings(mCx, left, right);
  ASSERT_NE(rope, nullptr);
  char16_t unit = 0;
  // left has 22 characters and U+0100 is at index 8 of right, so index 30 reaches into the second
  // half of the rope.
  ASSERT_TRUE(JS::GetStringCharAt(mCx, rope, 30, &unit));
  EXPECT_EQ(unit, u'\u0100');
  char16_t* copy = JS::CopyStringCharsZ(mCx, rope);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::u16string(copy), u"concatenated from two halves, \u0100 wide");
  js_free(copy);

  char latin1[8] = {};
  // There is room for 8 of the 14 characters: a short buffer is filled to the end, without a
  // terminator, and the call still succeeds.
  ASSERT_TRUE(JS::EncodeStringToBuffer(mCx, right, latin1, 8));
  EXPECT_EQ(std::string(latin1, 8), "halves, ");
  char* lossy = JS::EncodeStringToLatin1(mCx, right);
  ASSERT_NE(lossy, nullptr);
  // U+0100 is cut to its low byte, 0, so the result has a null in the middle. Both sides are built
  // with length 14 because a plain C string would end there.
  EXPECT_EQ(std::string(lossy, 14), std::string("halves, \0 wide", 14));
  js_free(lossy);

  struct Row {
    const char* text;
    bool equal;
  };
  JSString* word = JS::NewStringCopyWideCString(mCx, u"w\u00f6rd");
  const Row rows[] = {{"w\xf6rd", true}, {"w\xf6r", false}, {"w\xf6rds", false}, {"word", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    bool equal = !row.equal;
    ASSERT_TRUE(JS::StringEqualsLatin1Chars(
        mCx, word, reinterpret_cast<const Latin1Char*>(row.text), strlen(row.text), &equal));
    EXPECT_EQ(equal, row.equal);
    EXPECT_EQ(JS::LinearStringEqualsLatin1Z(JS::EnsureLinearString(mCx, word), row.text),
              row.equal);
  }

  JSString* quoted = JS::NewStringCopyLatin1Z(mCx, "say \"hi\"\n");
  char small[6];
  // The return value is the full escaped length, 14, and not what was stored: small receives 5
  // characters and a terminator. A result not below the buffer size therefore means the text was
  // cut.
  size_t length = JS::PutEscapedLinearString(small, sizeof small, quoted, '"');
  EXPECT_EQ(length, strlen("\"say \\\"hi\\\"\\n\""));
  EXPECT_STREQ(small, "\"say ");
}

}  // namespace
