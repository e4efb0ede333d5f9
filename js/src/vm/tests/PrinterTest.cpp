// Printers, escape policies, the structured printer and the C-string utilities.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "js/src/vm/CStringUtils.h"
#include "js/src/vm/LifoAlloc.h"
#include "js/src/vm/Printer.h"
#include "js/src/vm/StructuredPrinter.h"

namespace js {
namespace {

std::string Escaped(EscapePolicy aPolicy, std::u16string aText, char aQuote = 0) {
  StringPrinter out;
  EXPECT_TRUE(out.Init());
  EscapePrinter escape(out, aPolicy, aQuote);
  for (char16_t c : aText) {
    escape.putChar(c);
  }
  // The text is copied into the returned string before the printer and its buffer are destroyed.
  return out.Text();
}

TEST(EscapePrinter, Policies) {
  struct Row {
    EscapePolicy policy;
    char quote;
    std::u16string input;
    const char* output;
  };
  const Row kRows[] = {
      {EscapePolicy::ScriptString, '"', u"a\"b'\\", "a\\\"b'\\\\"},
      {EscapePolicy::ScriptString, '\'', u"a\"b'", "a\"b\\'"},
      {EscapePolicy::ScriptString, 0, std::u16string(1, u'\0') + u"\v\x7F\xE9\u2028",
       "\\x00\\v\\x7F\\xE9\\u2028"},
      {EscapePolicy::JSONString, 0, std::u16string(1, u'\0') + u"\v'\xE9\"\n",
       "\\u0000\\u000B'\\u00E9\\\"\\n"},
      {EscapePolicy::WasmText, 0, u"\x7F\n\"'", "\\7F\\n\\\"'"},
  };
  for (const Row& row : kRows) {
    EXPECT_EQ(Escaped(row.policy, row.input, row.quote), row.output) << row.output;
  }
  // The byte path escapes runs around unsafe bytes the same way.
  StringPrinter out;
  ASSERT_TRUE(out.Init());
  EscapePrinter escape(out, EscapePolicy::ScriptString, '"');
  escape.put("safe \"run\"\x01 end");
  EXPECT_STREQ(out.Text(), "safe \\\"run\\\"\\x01 end");
}

TEST(StringPrinter, GrowsAndCopiesFromItsOwnBuffer) {
  StringPrinter out;
  ASSERT_TRUE(out.Init());
  out.put("0123456789");
  // Six doublings of 10 characters give 10 * 64 = 640. The source is named by index, not by
  // pointer, since growing may move the buffer while it is being copied from.
  for (int i = 0; i < 6; ++i) {
    // Each round doubles the text from its own buffer, past several reallocations.
    out.putFromIndex(0, out.index());
  }
  std::string expected;
  for (int i = 0; i < 64; ++i) {
    expected += "0123456789";
  }
  EXPECT_EQ(std::string(out.Text()), expected);
  out.printf("[%d:%s]", 7, "x");
  EXPECT_EQ(std::string(out.Text()).substr(640), "[7:x]");
  // Release passes the buffer to the caller, who must free it with js_free.
  char* text = out.Release();
  ASSERT_NE(text, nullptr);
  js_free(text);
}

// Each statement runs in a child process whose error output is matched against a regular
// expression, hence the escaped parentheses. The null buffer of size 0 does no harm because both
// calls stop before writing.
TEST(StringPrinterDeathTest, MisuseStops) {
  EXPECT_DEATH(
      {
        FixedBufferPrinter printer(nullptr, 0);
        printer.putChar(char16_t(0x263A));
      },
      "HLV_CRASH\\(Use an EscapePrinter to handle all characters\\)");
  EXPECT_DEATH(
      {
        FixedBufferPrinter printer(nullptr, 0);
        printer.putFromIndex(0, 1);
      },
      "HLV_CRASH\\(Calls to putFromIndex should be guarded by canPutFromIndex.\\)");
}

TEST(LifoPrinter, AdjacentAllocationsExtendOneChunk) {
  LifoAlloc alloc(4096);
  LifoPrinter printer(alloc);
  printer.put("hello ");
  printer.put("world, this is long enough to need more space");
  // Nothing else is allocated from alloc between the two puts, so the second one can extend the
  // first chunk instead of opening another.
  EXPECT_EQ(printer.ChunkCount(), 1u);
  StringPrinter out;
  ASSERT_TRUE(out.Init());
  printer.ExportInto(out);
  EXPECT_STREQ(out.Text(), "hello world, this is long enough to need more space");
}

TEST(FixedBufferPrinter, TruncatesAndTerminates) {
  char buffer[10];
  FixedBufferPrinter printer(buffer, sizeof(buffer));
  // Of the 10 bytes one is kept for the terminator, so nine characters fit. Later text is dropped
  // and the buffer stays terminated.
  printer.put("01234567890123456789");
  EXPECT_STREQ(buffer, "012345678");
  EXPECT_EQ(printer.Left(), 0u);
  printer.put("more");
  EXPECT_STREQ(buffer, "012345678");
}

// The structured printer's target collects into a string.
std::string Layout(void (*aScript)(StructuredPrinter&)) {
  StringPrinter out;
  EXPECT_TRUE(out.Init());
  StructuredPrinter printer(out, 2);
  aScript(printer);
  // Text of an undecided group is held back, so the result may be read only after the flush.
  printer.flush();
  return out.Text();
}

TEST(StructuredPrinter, GroupsStayFlatUnlessALineFeedBreaksThem) {
  // No line feed arrives before the group closes, so the break prints its first text, the space.
  EXPECT_EQ(Layout([](StructuredPrinter& p) {
              p.OpenGroup();
              p.put("(a");
              p.Break(" ", "\n");
              p.put("b)");
              p.CloseGroup();
            }),
            "(a b)");
  // The line feed after b comes later than the break, yet it turns that break into a newline,
  // which is why output has to wait. Lines inside the inner group are indented by 2.
  EXPECT_EQ(Layout([](StructuredPrinter& p) {
              p.OpenGroup();
              p.put("(module");
              p.OpenGroup();
              p.put("(a");
              p.Break(" ", "\n");
              p.put("b\n");
              p.put("c)");
              p.CloseGroup();
              p.put(")");
              p.CloseGroup();
            }),
            "(module(a\n  b\n  c))");
  EXPECT_EQ(Layout([](StructuredPrinter& p) {
              p.OpenGroup();
              p.put("(outer");
              p.Break(" ", "\n");
              p.OpenGroup();
              p.put("(inner");
              p.Break(" ", "\n");
              p.put("x)");
              p.CloseGroup();
              p.Break(" ", "\n");
              p.put("y\n");
              p.put(")");
              p.CloseGroup();
            }),
            // The break recorded where the inner group starts belongs to it and stays flat; the
            // outer group's later break is printed broken.
            "(outer (inner x)\ny\n)");
  // Outside a group a line feed passes straight through with no indentation.
  EXPECT_EQ(Layout([](StructuredPrinter& p) {
              p.put("top\n");
              p.put("next");
            }),
            "top\nnext");
}

TEST(CStringUtils, FormattingAndAppending) {
  char* empty = FormatToOwnedString("%s", "");
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  // Even an empty result gets a block with at least 32 usable bytes.
  EXPECT_EQ(hlv_malloc_usable_size(empty) >= 32, true);
  js_free(empty);
  char* formatted = FormatToOwnedString("%s-%d", "forty-character text that is long enough!", 3);
  ASSERT_NE(formatted, nullptr);
  EXPECT_STREQ(formatted, "forty-character text that is long enough!-3");
  char* owned = DuplicateCString("abc");
  // The append consumes owned and may move it, so from here on only the returned pointer is valid
  // and freed.
  char* appended = AppendFormatToOwnedString(owned, "%s", "x");
  ASSERT_NE(appended, nullptr);
  EXPECT_STREQ(appended, "abcx");
  js_free(appended);
  js_free(formatted);

  char16_t* wide = DuplicateTwoByteCString(u"w\u00E9de");
  EXPECT_EQ(std::u16string(wide), u"w\u00E9de");
  js_free(wide);
  char* part = DuplicateCString("abcdef", 3);
  EXPECT_STREQ(part, "abc");
  js_free(part);
}

TEST(CStringUtils, CharactersAndUtf8) {
  const Latin1Char text[] = {'a', 'b', 'c', 'b'};
  // The first of the two matches is returned; a missing character gives null, not the end pointer.
  EXPECT_EQ(FindCharInRange(text, u'b', text + 4), text + 1);
  EXPECT_EQ(FindCharInRange(text, u'z', text + 4), nullptr);
  struct Row {
    uint32_t codePoint;
    std::string bytes;
  };
  // The rows cover each encoded length from one to four bytes, plus the highest code point. For
  // U+20AC the 16 bits split into 0010, 000010 and 101100, giving E2 82 AC.
  const Row kRows[] = {{0x41, "A"},
                       {0xE9, "\xC3\xA9"},
                       {0x20AC, "\xE2\x82\xAC"},
                       {0x1F600, "\xF0\x9F\x98\x80"},
                       {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const Row& row : kRows) {
    uint8_t out[4];
    size_t n = EncodeCodePointUtf8(out, row.codePoint);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), row.bytes) << row.codePoint;
    const auto* b = reinterpret_cast<const uint8_t*>(row.bytes.data());
    // Code points from 0x10000 up need a surrogate pair, so their four bytes count as two units.
    EXPECT_EQ(Utf16LengthOfValidUtf8(b, b + row.bytes.size()), row.codePoint >= 0x10000 ? 2u : 1u);
  }
  EXPECT_EQ(Utf16LengthOfValidUtf8(nullptr, nullptr), 0u);
}

TEST(CStringUtilsDeathTest, InvalidUtf8Stops) {
  // These bytes would decode to 0xD800, a surrogate, which UTF-8 does not allow.
  const uint8_t bad[] = {0xED, 0xA0, 0x80};
  EXPECT_DEATH((void)Utf16LengthOfValidUtf8(bad, bad + 3), "HLV_RELEASE_ASSERT\\(isSome\\(\\)\\)");
}

TEST(CStringUtils, EscapingIntoABufferOrAPrinter) {
  const Latin1Char text[] = {'a', '\t', 0xE9};
  char buffer[32];
  // The 9 is made of two quotes, a, the two characters of \t and the four of \xE9.
  EXPECT_EQ(WriteEscapedString(buffer, sizeof(buffer), nullptr, text, 3, '"'), 9u);
  EXPECT_STREQ(buffer, "\"a\\t\\xE9\"");
  char small[4];
  // The return value is the full length even when the text is cut. Three characters and the
  // terminator fit, and the cut may fall inside an escape.
  EXPECT_EQ(WriteEscapedString(small, sizeof(small), nullptr, text, 3, '"'), 9u);
  EXPECT_STREQ(small, "\"a\\");
  StringPrinter out;
  ASSERT_TRUE(out.Init());
  const char16_t wide[] = {u'x', 0x263A};
  EXPECT_EQ(WriteEscapedString(nullptr, 0, &out, wide, 2, 0), 7u);
  EXPECT_STREQ(out.Text(), "x\\u263A");
  // With neither buffer nor printer the call only measures: 7 plus two quotes.
  EXPECT_EQ(WriteEscapedString(nullptr, 0, nullptr, wide, 2, '\''), 9u);
}

TEST(CStringUtils, IdentifierText) {
  struct Row {
    std::u16string text;
    bool identifier;
  };
  // Digits may continue a name but not start it, and empty text is no identifier. U+1D400 takes
  // two units that must be joined before the check; 0xD835 alone is just its first half and fails.
  const Row kRows[] = {
      {u"$a1", true},      {u"_", true},         {u"1a", false},     {u"", false},
      {u"caf\u00E9", true}, {u"a-b", false},      {u"\U0001D400x", true},  // MATHEMATICAL BOLD A
      {u"a\U0001F600", false}, {u"\xD835", false},
  };
  for (const Row& row : kRows) {
    EXPECT_EQ(IsIdentifierText(row.text.data(), row.text.size()), row.identifier)
        << std::string(row.text.begin(), row.text.end());
  }
  const Latin1Char latin1[] = {'x', 0xB5};  // MICRO SIGN continues an identifier
  EXPECT_TRUE(IsIdentifierText(latin1, 2));
  EXPECT_TRUE(IsAsciiIdentStartAndPart(u'a', u'9'));
  // The arguments are ordered: the first must be able to start a name, the second to continue it.
  EXPECT_FALSE(IsAsciiIdentStartAndPart(u'9', u'a'));
  EXPECT_TRUE(IsAsciiIdentStartChar(u'$'));
}

}  // namespace
}  // namespace js
