// The string builder: growth, overflow and the switch from Latin-1 to two-byte.
#include <gtest/gtest.h>

#include <string>

#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/tests/TestCells.h"

namespace js {
namespace {

// Capacities count characters, not bytes. Leaving the 80 bytes of inline storage gives 128 bytes
// in both of the first rows: 128 Latin-1 characters or 64 two-byte ones. A result of 0 means that
// the growth is refused.
TEST(StringBuilderGrowth, Table) {
  struct Row {
    const char* name;
    size_t length;
    size_t incr;
    size_t size;
    bool inlineStorage;
    size_t capacity;
  };
  const Row kRows[] = {
      {"Latin-1 leaves inline storage", 80, 1, 1, true, 128},
      {"two-byte leaves inline storage", 40, 1, 2, true, 64},
      {"empty heap builder", 0, 1, 1, false, 8},
      {"Latin-1 100 by 1", 100, 1, 1, false, 1024},
      {"large: doubling", 0x2000000, 1, 1, false, 0x4000000},
      {"large: doubling with slack", 0x2000001, 1, 1, false, 0x4000003},
      {"several at once", 10, 20, 1, false, 256},
      {"several, large", 0x1000000, 0x1000000, 2, false, 0x2000000},
      {"one past the limit", 0x3FFFFFFD, 1, 1, false, 0},
      {"several past the limit", 0x3FFFFFF0, 0x10, 1, false, 0},
  };
  for (const Row& row : kRows) {
    EXPECT_EQ(StringBuilder::GrownCapacity(row.length, row.incr, row.size, row.inlineStorage),
              row.capacity)
        << row.name;
  }
}

TEST(StringBuilder, SwitchesToTwoByteOnceAndReportsOverflow) {
  test::TestCellScope cells;
  JSContext* cx = JS::CreateContext(0, nullptr);
  ASSERT_NE(cx, nullptr);
  {
    // The inner block ends the builders' lives before DestroyContext releases the context they
    // were built on.
    StringBuilder builder(cx);
    ASSERT_TRUE(builder.AppendASCII("caf"));
    // 0xE9 is above ASCII but still fits one byte, so it must not trigger the switch.
    ASSERT_TRUE(builder.Append(char16_t(0xE9)));
    EXPECT_TRUE(builder.IsLatin1());
    // U+20AC does not fit one byte. The four characters already held have to be widened and kept,
    // which the full text comparison below checks.
    ASSERT_TRUE(builder.Append(u"\u20AC!", 2));
    EXPECT_FALSE(builder.IsLatin1());
    EXPECT_EQ(std::u16string(builder.TwoByteChars(), builder.Length()), u"caf\u00E9\u20AC!");

    // A two-byte string converts the builder even when its characters would fit Latin-1.
    StringBuilder other(cx);
    ASSERT_TRUE(other.AppendASCII("x"));
    JSAtom wide;
    static const char16_t kChars[] = u"yz";
    wide.InitAtom(kChars, 2, false, 0);
    ASSERT_TRUE(other.AppendLinearString(&wide));
    EXPECT_FALSE(other.IsLatin1());
    EXPECT_EQ(std::u16string(other.TwoByteChars(), other.Length()), u"xyz");

    // Growth past the inline 80 characters follows the builder's rule.
    StringBuilder grow(cx);
    // One character more than the inline room, added one at a time, so the last append grows by 1
    // from a length of 80, as in the first row of the table above.
    for (int i = 0; i < 81; ++i) {
      ASSERT_TRUE(grow.Append(char16_t('a')));
    }
    EXPECT_EQ(grow.Capacity(), 128u);
  }
  ASSERT_TRUE(JS::InitSelfHostedCode(cx, nullptr, 0, nullptr));
  {
    StringBuilder builder(cx);
    // Only one character exists behind the pointer, so the append has to refuse the length before
    // it reads any text. The builder stays empty after the failure.
    EXPECT_FALSE(builder.Append(reinterpret_cast<const Latin1Char*>("x"),
                                StringBuilder::kMaxLength + 1));
    EXPECT_EQ(builder.Length(), 0u);
    EXPECT_EQ(test::AsTestError(cx->UnwrappedException())->report->errorNumber, 130u);
  }
  JS::DestroyContext(cx);
}

TEST(StringBuilder, LiteralAppends) {
  JSContext* cx = JS::CreateContext(0, nullptr);
  ASSERT_NE(cx, nullptr);
  {
    StringBuilder latin1(cx);
    ASSERT_TRUE(latin1.AppendLiteral("Symbol("));
    EXPECT_TRUE(latin1.IsLatin1());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(latin1.Latin1Chars()), latin1.Length()),
              "Symbol(");

    StringBuilder wide(cx);
    ASSERT_TRUE(wide.Append(char16_t(0x3C0)));
    // The builder is already two-byte here, so the one-byte literal must be widened as it is
    // copied in.
    ASSERT_TRUE(wide.AppendLiteral(".getter"));
    EXPECT_EQ(std::u16string(wide.TwoByteChars(), wide.Length()), u"\u03C0.getter");

    // Exactly room for the literal: no growth.
    StringBuilder full(cx);
    // Stops seven short of the capacity, the length of ".setter". With a capacity of 80 this
    // appends 73 characters, and 73 + 7 fills it exactly.
    for (size_t i = 0; i + 7 < full.Capacity(); ++i) {
      ASSERT_TRUE(full.Append(char16_t('a')));
    }
    size_t capacity = full.Capacity();
    ASSERT_TRUE(full.AppendLiteral(".setter"));
    EXPECT_EQ(full.Capacity(), capacity);
    EXPECT_EQ(full.Length(), capacity);
  }
  JS::DestroyContext(cx);
}

}  // namespace
}  // namespace js
