/*
 * Checks how a StringBuilder turns its characters into strings, atoms or a raw two-byte buffer.
 * Text is appended, the builder is finished, and RepOf reads back which storage the resulting
 * string uses. That choice depends on length and character width, and for long strings on whether
 * header room was reserved before the first append, which lets the builder give away its own
 * buffer. The tests also follow what remains in the builder afterwards, since it can be filled and
 * finished again.
 */
#include <math.h>

#include <string>

#include "gtest/gtest.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/BigIntType.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/EngineMessages.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/tests/StringHeapFixture.h"
#include "kelcom/strings/bqTSubstring.h"

namespace js {
namespace {

enum class Rep { Static, Thin, Fat, Copied, Shared };

const char* RepName(Rep aRep) {
  switch (aRep) {
    case Rep::Static:
      return "static";
    case Rep::Thin:
      return "thin inline";
    case Rep::Fat:
      return "fat inline";
    case Rep::Copied:
      return "copied";
    case Rep::Shared:
      return "shared buffer";
  }
  return "?";
}

class StringBuilderFinish : public ::testing::Test {
 protected:
  // This body runs before the heap member is destroyed, so the BigInts and the object model are
  // finalized while their runtime still exists.
  ~StringBuilderFinish() override {
    FinalizeAllBigInts(heap.rt());
    FinishObjectModel(heap.rt());
  }
  JSContext* cx() { return heap.cx(); }
  Rep RepOf(JSString* aString) {
    // Permanent atoms are tested first, so that "7" counts as static however its characters are
    // stored.
    if (aString->IsPermanentAtom()) return Rep::Static;
    if (aString->IsInline()) return aString->IsFatInline() ? Rep::Fat : Rep::Thin;
    return aString->HasSharedBuffer() ? Rep::Shared : Rep::Copied;
  }
  static std::string Narrow(const std::u16string& aText) { return {aText.begin(), aText.end()}; }

  test::StringHeap heap;
};

// Finishing an empty builder gives the runtime's own empty string, compared by pointer, both as
// string and as atom.
TEST_F(StringBuilderFinish, EmptyBuilderFinishesToTheEmptyString) {
  StringBuilder sb(cx());
  EXPECT_EQ(sb.FinishString(), cx()->runtime()->emptyString);
  EXPECT_EQ(sb.FinishAsAtom(), cx()->runtime()->emptyString);
}

// The rows sit on both sides of each limit. Limits follow bytes, not characters: thin inline holds
// 16 Latin-1 or 8 two-byte characters, fat inline 24 or 12. Copied storage ends at 513 or 256
// characters, which is 514 bytes in both widths once the terminator is counted. Of the three-digit
// numbers tried, "255" is static but "256" and "099" are not.
TEST_F(StringBuilderFinish, RepresentationByLength) {
  struct Row {
    std::string text;
    bool twoByte;
    Rep expected;
  } rows[] = {
      {"7", false, Rep::Static},
      {"a$", false, Rep::Static},
      {"255", false, Rep::Static},
      {"256", false, Rep::Thin},
      {"099", false, Rep::Thin},
      {std::string(16, 'x'), false, Rep::Thin},
      {std::string(17, 'x'), false, Rep::Fat},
      {std::string(24, 'x'), false, Rep::Fat},
      {std::string(25, 'x'), false, Rep::Copied},
      {std::string(513, 'x'), false, Rep::Copied},
      {std::string(514, 'x'), false, Rep::Shared},
      {std::string(8, 'x'), true, Rep::Thin},
      {std::string(9, 'x'), true, Rep::Fat},
      {std::string(12, 'x'), true, Rep::Fat},
      {std::string(13, 'x'), true, Rep::Copied},
      {std::string(256, 'x'), true, Rep::Copied},
      {std::string(257, 'x'), true, Rep::Shared},
  };
  for (const Row& row : rows) {
    StringBuilder sb(cx());
    ASSERT_TRUE(sb.AppendASCII(row.text.c_str()));
    // The text stays plain ASCII, so this also shows that finishing does not narrow two-byte
    // characters back to Latin-1.
    if (row.twoByte) {
      ASSERT_TRUE(sb.WidenToTwoByte());
    }
    JSString* s = sb.FinishString();
    ASSERT_TRUE(s) << row.text.size();
    std::string label = std::to_string(row.text.size()) + (row.twoByte ? " two-byte" : " Latin-1");
    EXPECT_STREQ(RepName(RepOf(s)), RepName(row.expected)) << label;
    EXPECT_EQ(s->HasLatin1Chars(), !row.twoByte) << label;
    EXPECT_EQ(Narrow(test::Chars(s)), row.text) << label;
    // FromData finds the buffer from its character pointer, which only makes sense for shared
    // storage. The size includes the terminator: 514 Latin-1 characters take 515 bytes, 257
    // two-byte ones 516.
    if (row.expected == Rep::Shared) {
      auto* buffer = halvane::StringBuffer::FromData(s->RawChars());
      EXPECT_EQ(buffer->RefCount(), 1u) << label;
      EXPECT_EQ(buffer->StorageSize(), row.twoByte ? 2 * row.text.size() + 2 : row.text.size() + 1)
          << label;
    }
  }
}

// A builder with room for the shared-buffer header hands its own buffer to long strings.
TEST_F(StringBuilderFinish, HeaderRoomAdoptsTheBuffer) {
  struct Row {
    size_t length;
    bool twoByte;
    Rep expected;
  } rows[] = {
      {513, false, Rep::Copied}, {514, false, Rep::Shared}, {600, false, Rep::Shared},
      {256, true, Rep::Copied},  {257, true, Rep::Shared},  {3000, true, Rep::Shared},
  };
  for (const Row& row : rows) {
    std::string label = std::to_string(row.length) + (row.twoByte ? " two-byte" : " Latin-1");
    StringBuilder sb(cx());
    // Comes before any append, because the header room lies in front of the characters. Length
    // leaves it out.
    ASSERT_TRUE(sb.ReserveSharedBufferHeader());
    EXPECT_EQ(sb.NumHeaderChars(), 8u);
    EXPECT_EQ(sb.Length(), 0u);
    std::u16string text;
    for (size_t i = 0; i < row.length; ++i) {
      // The non-Latin-1 character comes second, so the builder has to widen with a character
      // already stored. The 8 bytes of header room then count as 4 characters instead of 8.
      char16_t c = row.twoByte && i == 1 ? char16_t(0x263A) : char16_t('a' + i % 26);
      text.push_back(c);
      ASSERT_TRUE(sb.Append(c));
    }
    EXPECT_EQ(sb.NumHeaderChars(), row.twoByte ? 4u : 8u) << label;
    // A copied string leaves the builder's text in place, so the second round finishes the same
    // characters again. An adopted buffer leaves it empty, so the text is appended anew below.
    for (int round = 0; round < 2; ++round) {
      JSString* s = sb.FinishString();
      ASSERT_TRUE(s) << label;
      EXPECT_STREQ(RepName(RepOf(s)), RepName(row.expected)) << label;
      EXPECT_EQ(test::Chars(s), text) << label;
      if (row.expected == Rep::Shared) {
        auto* buffer = halvane::StringBuffer::FromData(s->RawChars());
        EXPECT_EQ(buffer->RefCount(), 1u) << label;
        EXPECT_EQ(buffer->StorageSize(), (row.length + 1) * (row.twoByte ? 2 : 1)) << label;
        // Emptied down to its header room, and usable again.
        EXPECT_EQ(sb.Length(), 0u) << label;
        ASSERT_TRUE(sb.Append(text.data(), text.size()));
      }
    }
  }
}

// Of the 2048 characters of capacity, 8 are header room, 2030 text and 1 the terminator: 2048 -
// 2039 = 9.
TEST_F(StringBuilderFinish, AdoptedBufferKeepsItsPlaceWhenNearlyFull) {
  StringBuilder sb(cx());
  ASSERT_TRUE(sb.ReserveSharedBufferHeader());
  // One character at a time the buffer grows to 2048; 2030 characters leave 9 unused, too few to
  // give back, so the string's characters are the builder's own.
  for (size_t i = 0; i < 2030; ++i) {
    ASSERT_TRUE(sb.Append(char16_t('0' + i % 10)));
  }
  ASSERT_EQ(sb.Capacity(), 2048u);
  // Read before finishing, which takes the buffer away from the builder. The pointer already skips
  // the header room, so it can equal the string's characters.
  const void* own = sb.Latin1Chars();
  JSString* s = sb.FinishString();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->RawChars(), own);
  EXPECT_TRUE(s->HasSharedBuffer());
}

// The caller of TakeTwoByteChars frees the returned pointer with js_free, so the characters must
// start the block, with no header room before them.
TEST_F(StringBuilderFinish, TakingTwoByteCharsNeedsABuilderWithoutHeader) {
  StringBuilder sb(cx());
  ASSERT_TRUE(sb.ReserveSharedBufferHeader());
  size_t length;
  EXPECT_DEATH((void)sb.TakeTwoByteChars(&length), "HLV_RELEASE_ASSERT\\(numHeaderChars_ == 0\\)");
}

TEST_F(StringBuilderFinish, AtomsAndTwoByteCharacters) {
  StringBuilder sb(cx());
  ASSERT_TRUE(sb.AppendASCII("name"));
  JSAtom* atom = sb.FinishAsAtom();
  ASSERT_TRUE(atom);
  // Pointer equality shows that the builder's text was looked up in the same atom table, not made
  // into a separate string.
  EXPECT_EQ(atom, Atomize(cx(), "name", 4));
  EXPECT_EQ(sb.Length(), 0u);

  ASSERT_TRUE(sb.AppendASCII("ab"));
  ASSERT_TRUE(sb.Append(char16_t(0x263A)));
  size_t length = 0;
  // Ownership passes to the caller, and the length comes back through the pointer: 3 here, since
  // "ab" was widened when the third character arrived.
  char16_t* chars = sb.TakeTwoByteChars(&length);
  ASSERT_TRUE(chars);
  EXPECT_EQ(std::u16string(chars, length), u"ab\u263a");
  js_free(chars);
  EXPECT_EQ(sb.Length(), 0u);
}

// The values go into one builder, so the expected text is their string forms end to end; the
// BigInt has no n suffix and is too large for 32 bits.
TEST_F(StringBuilderFinish, AppendValue) {
  StringBuilder sb(cx());
  JS::BigInt* big = JS::BigInt::CreateFromInt64(cx(), -12345678901234);
  const JS::Value values[] = {
      JS::Int32Value(-7),
      JS::Value::FromRawBits(0x3FF8000000000000ull),  // 1.5
      JS::BooleanValue(true),
      JS::BooleanValue(false),
      JS::NullValue(),
      JS::UndefinedValue(),
      JS::BigIntValue(big),
      JS::StringValue(heap.twoByte(u"|\u00e9")),
  };
  for (const JS::Value& v : values) {
    ASSERT_TRUE(sb.AppendValue(cx(), v));
  }
  JSString* s = sb.FinishString();
  ASSERT_TRUE(s);
  EXPECT_EQ(test::Chars(s), u"-71.5truefalsenullundefined-12345678901234|\u00e9");
}

// A symbol has no implicit string form: AppendValue returns false and leaves the error pending,
// where takeError picks it up.
TEST_F(StringBuilderFinish, AppendingASymbolFails) {
  JSAtom* description = Atomize(cx(), "s", 1);
  JS::Symbol* symbol = NewSymbolCell(cx(), JS::Symbol::kUniqueCode, description, 1);
  ASSERT_TRUE(symbol);
  StringBuilder sb(cx());
  EXPECT_FALSE(sb.AppendValue(cx(), JS::SymbolValue(symbol)));
  EXPECT_EQ(heap.takeError(), uint32_t(JSMSG_SYMBOL_TO_STRING));
}

}  // namespace
}  // namespace js
