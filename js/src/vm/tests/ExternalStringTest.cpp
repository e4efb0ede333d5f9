/*
 * Checks how strings are built on character memory that someone else supplied, either an external
 * buffer with callbacks or a reference-counted string buffer. The tests create strings on a
 * private heap, repeat the request to see whether a cache answers, then collect or finalize and
 * look at the counters. The recurring question is who holds the characters: a string may adopt the
 * buffer, copy a short text inline, or decode it into new memory. Callback objects must be
 * declared before the heap, because tearing down the heap still calls them.
 */
#include <string.h>

#include <string>

#include "gtest/gtest.h"
#include "js/src/vm/ExternalStrings.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/tests/StringHeapFixture.h"
#include "kelcom/strings/bqTSubstring.h"

namespace js {
namespace {

using test::Chars;
using test::StringHeap;

// Counts calls and frees nothing, since the characters belong to the tests' own strings. The
// counters are mutable because the overridden methods are const. The size 1234 matches no buffer
// used here, so seeing it proves the answer came from the callback.
struct CountingCallbacks : JSExternalStringCallbacks {
  mutable int finalized = 0;
  mutable int measured = 0;
  void finalize(char16_t*) const override { ++finalized; }
  void finalize(Latin1Char*) const override { ++finalized; }
  size_t sizeOfBuffer(const char16_t*, size_t (*)(const void*)) const override {
    ++measured;
    return 1234;
  }
  size_t sizeOfBuffer(const Latin1Char*, size_t (*)(const void*)) const override {
    ++measured;
    return 1234;
  }
};

// Stands in for the allocator's size function. It answers 0, so a measured size other than 0 has
// to come from the string's callbacks.
size_t NoSize(const void*) { return 0; }

const Latin1Char* L(const std::string& aText) {
  return reinterpret_cast<const Latin1Char*>(aText.data());
}

// Makes a buffer holding aBytes of text and one zero character of aWidth bytes behind it. The
// caller owns the single initial reference and must release it.
halvane::StringBuffer* BufferWith(const void* aChars, size_t aBytes, size_t aWidth) {
  halvane::StringBuffer* buffer = halvane::StringBuffer::Alloc(aBytes + aWidth);
  memcpy(buffer->Data(), aChars, aBytes);
  memset(static_cast<char*>(buffer->Data()) + aBytes, 0, aWidth);
  return buffer;
}

TEST(ExternalString, RepeatsHitTheZoneCaches) {
  CountingCallbacks callbacks;  // outlives the heap, whose teardown finalizes external strings
  StringHeap heap;
  std::string literal(200, 'L');
  bool allocated = false;
  JSString* first = NewExternalLatin1String(heap.cx(), L(literal), literal.size(), &callbacks,
                                            &allocated);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(allocated);
  EXPECT_TRUE(first->IsExternal());
  EXPECT_EQ(first->Flags(), 0x510u);
  // The same buffer is passed again, so the earlier string is returned even at 200 characters,
  // beyond the length up to which separate buffers are matched by contents.
  EXPECT_EQ(NewExternalLatin1String(heap.cx(), L(literal), literal.size(), &callbacks, &allocated),
            first);
  EXPECT_FALSE(allocated);

  // Equal contents in two buffers: one string up to 100 characters, two beyond.
  struct Case {
    size_t length;
    bool same;
  };
  for (Case c : {Case{50, true}, Case{150, false}}) {
    std::string a(c.length, 'q');
    std::string b(c.length, 'q');
    bool allocA, allocB;
    JSString* sa = NewExternalLatin1String(heap.cx(), L(a), a.size(), &callbacks, &allocA);
    JSString* sb = NewExternalLatin1String(heap.cx(), L(b), b.size(), &callbacks, &allocB);
    EXPECT_EQ(sa == sb, c.same) << c.length;
    // On a cache hit the second buffer is not adopted, and the out flag tells the caller so.
    EXPECT_EQ(allocB, !c.same) << c.length;
  }

  // Short texts are inline copies, cached too.
  std::u16string wide = u"abcde";
  JSString* shortOne = NewExternalTwoByteString(heap.cx(), wide.data(), wide.size(), &callbacks,
                                                &allocated);
  // The flag reports whether the buffer was adopted, not whether a string was made: this string is
  // new, but it holds its own copy of the five characters.
  EXPECT_FALSE(allocated);
  EXPECT_EQ(shortOne->Flags(), 0x450u);
  EXPECT_EQ(Chars(shortOne), wide);
  // Found from Latin-1 input although it was created from UTF-16, so the cache goes by the
  // characters and not by their width.
  EXPECT_EQ(NewExternalLatin1String(heap.cx(), L("abcde"), 5, &callbacks, &allocated), shortOne);

  // The collector empties the caches before it marks.
  heap.markAll();
  heap.finishMark();
  // Only the address of the earlier string is compared; the string itself is not read after the
  // collection.
  EXPECT_NE(NewExternalLatin1String(heap.cx(), L("abcde"), 5, &callbacks, &allocated), shortOne);
}

TEST(ExternalString, CallbacksRunOnce) {
  CountingCallbacks callbacks;  // outlives the heap, whose teardown finalizes external strings
  StringHeap heap;
  // The character does not fit in Latin-1, so the text has to stay two bytes wide.
  std::u16string text(40, u'\u0F00');
  bool allocated = false;
  JSString* s =
      NewExternalTwoByteString(heap.cx(), text.data(), text.size(), &callbacks, &allocated);
  ASSERT_TRUE(allocated);
  EXPECT_EQ(s->Flags(), 0x110u);
  // Forty units of two bytes are 80 bytes, which the zone counts towards its malloc memory
  // although the callbacks own them.
  EXPECT_EQ(heap.zone()->mallocHeapSize.load() >= 80u, true);
  EXPECT_EQ(StringCharsMallocSize(s, NoSize), 1234u);
  EXPECT_EQ(callbacks.measured, 1);
  FinalizeString(s);
  FinalizeAllStrings(heap.rt());  // what teardown does: the dead string is not finalized again
  EXPECT_EQ(callbacks.finalized, 1);
}

TEST(ExternalString, BufferSharingKeepsReferenceCountsExact) {
  StringHeap heap;
  struct Case {
    size_t length;
    bool shares;
  };
  // At 20 characters the text is copied and the test keeps the only reference. From 30 on the
  // string takes a second one.
  for (Case c : {Case{20, false}, Case{30, true}, Case{600, true}}) {
    std::string text(c.length, 's');
    text[0] = 'S';
    halvane::StringBuffer* buffer = BufferWith(text.data(), text.size(), 1);
    JSString* s = NewLatin1StringSharingBuffer(heap.cx(), buffer, text.size());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->HasSharedBuffer(), c.shares) << c.length;
    EXPECT_EQ(buffer->RefCount(), c.shares ? 2u : 1u) << c.length;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s->Latin1Chars()), s->Length()), text);
    // A collection leaves the count alone; the string's death drops its reference.
    heap.markAll();
    heap.finishMark();
    EXPECT_EQ(buffer->RefCount(), c.shares ? 2u : 1u) << c.length;
    FinalizeString(s);
    EXPECT_EQ(buffer->RefCount(), 1u) << c.length;
    // Drops the test's own reference, the last one left now that the string is finalized.
    buffer->Release();
  }
  // UTF-16: 13 units or more share.
  std::u16string wide(13, u'\u2603');
  halvane::StringBuffer* buffer = BufferWith(wide.data(), wide.size() * 2, 2);
  JSString* s = NewStringSharingBuffer(heap.cx(), buffer, wide.size());
  EXPECT_EQ(s->Flags(), 0x1010u);
  EXPECT_EQ(buffer->RefCount(), 2u);
  // A cache hit hands out the existing string, so no further reference may be taken; the count
  // stays at 2.
  EXPECT_EQ(NewStringSharingBuffer(heap.cx(), buffer, wide.size()), s);  // the cache
  EXPECT_EQ(buffer->RefCount(), 2u);
  buffer->Release();  // the string keeps the buffer alive; teardown releases it
}

// ASCII bytes mean the same in UTF-8 and Latin-1, so such a buffer can serve as the string's
// characters directly. Other text has to be decoded first, and then the buffer's count stays at
// the caller's one reference.
TEST(ExternalString, Utf8BuffersShareOnlyAscii) {
  StringHeap heap;
  std::string ascii(40, 'a');
  halvane::StringBuffer* shared = BufferWith(ascii.data(), ascii.size(), 1);
  JSString* s = NewStringFromUTF8StringBuffer(heap.cx(), shared, ascii.size());
  EXPECT_TRUE(s->HasSharedBuffer());
  EXPECT_EQ(shared->RefCount(), 2u);
  shared->Release();

  std::string utf8 = "h\xC3\xA9llo, a text longer than inline strings hold";
  halvane::StringBuffer* decoded = BufferWith(utf8.data(), utf8.size(), 1);
  JSString* d = NewStringFromUTF8StringBuffer(heap.cx(), decoded, utf8.size());
  // The decoded string may have a buffer of its own; it just must not point at the UTF-8 bytes.
  EXPECT_FALSE(d->HasSharedBuffer() && d->RawChars() == decoded->Data());
  EXPECT_EQ(decoded->RefCount(), 1u);
  // The two bytes C3 A9 became one character, so index 1 is the accented letter and not half of
  // it.
  EXPECT_EQ(Chars(d)[1], u'\u00E9');
  decoded->Release();
}

}  // namespace
}  // namespace js
