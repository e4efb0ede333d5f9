// printf-style and {fmt} formatting into strings, and the wide-character text formatter.
#include <gtest/gtest.h>

#include <string>

#include "kelcom/strings/WideTextFormatter.h"
#include "kelcom/strings/bqStringPrintf.h"
#include "kelcom/strings/tests/StringTestSupport.h"

using strings_test::Str;

namespace {

TEST(StringPrintf, AppendsToBothWidths) {
  bqCString s("n=");
  // 2.25 lies exactly between 2.2 and 2.3 and rounds to the even digit; the width of 5 then pads
  // it with zeros to "002.2".
  AppendPrintfText(s, "%d/%s/%05.1f", -5, "x", 2.25);
  EXPECT_EQ(Str(s), "n=-5/x/002.2");

  bqString w(u"w=");
  AppendPrintfText(w, "%s|%u", "\xC3\xA9", 7u);
  EXPECT_EQ(Str(w), u"w=\u00C3\u00A9|7") << "each byte becomes one unit";

  // The flags show where the text lives: 5 characters stay in the string's inline storage (0x11),
  // while the 28 characters of the second string need a heap buffer (0x0D).
  FormattedCString shortText("%d-%d", 12, 34);
  EXPECT_EQ(Str(shortText), "12-34");
  EXPECT_EQ(shortText.GetDataFlags(), 0x11);
  FormattedCString longText("%s", "more than fifteen characters");
  EXPECT_EQ(longText.GetDataFlags(), 0x0D);
}

// The return value is the length of the whole formatted text, not of what was stored: 100
// characters into 64 bytes return 100 but leave 63 and a terminator. A result not below the buffer
// size therefore means the text was cut.
TEST(StringPrintf, FixedBuffersTruncate) {
  char buffer[64];
  std::string hundred(100, 'h');
  EXPECT_EQ(PrintfIntoFixedBuffer(buffer, "%s", hundred.c_str()), 100u);
  EXPECT_EQ(std::string(buffer), std::string(63, 'h'));
  // A second call writes from the front again, so nothing of the earlier text shows.
  EXPECT_EQ(PrintfIntoFixedBuffer(buffer, "%d", 42), 2u);
  EXPECT_STREQ(buffer, "42");

  char small[32];
  EXPECT_EQ(SprintfIntoBuffer32(small, "%s", hundred.c_str()), 100u);
  EXPECT_EQ(std::string(small), std::string(31, 'h'));
}

TEST(StringPrintf, FmtFormatsGrowTheBuffer) {
  bqCString s("start:");
  AppendFmt(s, "{:>5}|{:x}|{}", 42, 255, "text");
  EXPECT_EQ(Str(s), "start:   42|ff|text");

  bqCString big;
  // The width alone produces 1000 characters from an empty argument, so the output size cannot be
  // judged from the argument's length, and the string has to grow to fit.
  AppendFmt(big, "{:a>1000}", "");
  EXPECT_EQ(big.Length(), 1000u);
  EXPECT_EQ(Str(big), std::string(1000, 'a'));
  EXPECT_EQ(big.Data()[1000], 0);

  // Output of no characters must not leave the string with a heap buffer, whose flags would be
  // 0x0D.
  bqCString empty;
  AppendFmt(empty, "{}", "");
  EXPECT_EQ(empty.GetDataFlags(), 0x01);

  bqString wide(u"w:");
  const char16_t* text = u"h\u00E9";
  AppendFmt(wide, u"{:>4}|{}|{:.1f}", 42, text, 2.25);
  EXPECT_EQ(Str(wide), u"w:  42|h\u00E9|2.2");
  bqString wideBig;
  AppendFmt(wideBig, u"{:*<600}", u"");
  EXPECT_EQ(Str(wideBig), std::u16string(600, u'*'));
}

// Formats through both entries but returns only the string's text. The result stored in aResult
// comes from the buffer entry, whose 256 units are not compared with the string.
std::u16string Format(const char16_t* aFormat, std::initializer_list<FormatArgument> aArgs,
                      int* aResult = nullptr) {
  bqString s;
  FormatterState state{nullptr, nullptr, nullptr, 0, &s};
  FormatIntoWideString(s, aFormat, std::span<const FormatArgument>(aArgs.begin(), aArgs.size()));
  if (aResult) {
    bqString scratch;
    char16_t buffer[256];
    *aResult = FormatIntoWideBuffer(buffer, 256, aFormat,
                                    std::span<const FormatArgument>(aArgs.begin(), aArgs.size()));
  }
  (void)state;
  return Str(s);
}

TEST(WideTextFormatter, Directives) {
  using A = FormatArgument;
  struct Case {
    const char16_t* mFormat;
    // The list does not own its arguments. Their arrays live as long as kCases because the rows
    // are brace-initialised in place; a Case copied out of that scope would dangle.
    std::initializer_list<FormatArgument> mArgs;
    std::u16string mExpected;
  };
  // %hd keeps 16 bits: 70000 - 65536 = 4464. A minus flag overrides zero padding, and zeros go
  // after the sign, as in -0001.50. Rounding can carry into the exponent: 9.96 with one decimal
  // becomes 1.0e+01. A precision also cuts the "(null)" text. A double given to %d prints as a
  // double, an unknown directive is copied through, and one without an argument prints nothing.
  const Case kCases[] = {
      {u"%d%%", {A::Int(7)}, u"7%"},
      {u"%2$S %1$S", {A::UTF16(u"A"), A::UTF16(u"B")}, u"B A"},
      {u"%5d", {A::Int(-42)}, u"  -42"},
      {u"%-5d|", {A::Int(-42)}, u"-42  |"},
      {u"%1$05d", {A::Int(42)}, u"00042"},
      {u"%05d", {A::Int(42)}, u"00042"},
      {u"%5d|%-05d|", {A::Int(42), A::Int(42)}, u"   42|42   |"},
      {u"%+d % d", {A::Int(3), A::Int(3)}, u"+3  3"},
      {u"%x %X %o", {A::Int(255), A::Int(255), A::Int(8)}, u"ff FF 10"},
      {u"%u", {A::Int(-1)}, u"4294967295"},
      {u"%lld", {A::Int(int64_t(1) << 40)}, u"1099511627776"},
      {u"%hd", {A::Int(70000)}, u"4464"},
      {u"%.5d", {A::Int(42)}, u"00042"},
      {u"%.0d|", {A::Int(0)}, u"|"},
      {u"%*d", {A::Int(4), A::Int(1)}, u"   1"},
      {u"%s", {A::UTF8(nullptr)}, u"(null)"},
      {u"%.3s", {A::UTF8(nullptr)}, u"(nu"},
      {u"%s", {A::UTF8("h\xC3\xA9")}, u"h\u00E9"},
      {u"%S", {A::UTF8("\xFF")}, u"\uFFFD"},
      {u"%-4S|%3S", {A::UTF16(u"ab"), A::UTF16(u"c")}, u"ab  |  c"},
      {u"%.2S", {A::UTF16(u"abcdef")}, u"ab"},
      {u"%c%c", {A::Int(0x263A), A::Int('x')}, u"\u263Ax"},
      {u"%e", {A::Double(12345.678)}, u"1.234568e+04"},
      {u"%E", {A::Double(0.0)}, u"0.000000E+00"},
      {u"%g", {A::Double(0.0001)}, u"0.0001"},
      {u"%g", {A::Double(0.00001)}, u"1e-05"},
      {u"%g", {A::Double(123456789.0)}, u"1.23457e+08"},
      {u"%g", {A::Double(100.0)}, u"100"},
      {u"%.0g", {A::Double(5.0)}, u"5"},
      {u"%.3e", {A::Double(-2.0)}, u"-2.000e+00"},
      {u"%+.1e", {A::Double(9.96)}, u"+1.0e+01"},
      {u"%f", {A::Double(-1.5)}, u"-1.500000"},
      {u"%.2f", {A::Double(0.001)}, u"0.00"},
      {u"%.3f", {A::Double(2.0005)}, u"2.001"},
      {u"%08.2f", {A::Double(-1.5)}, u"-0001.50"},
      {u"%f", {A::Double(1.0 / 0.0)}, u"Infinity"},
      {u"%d", {A::Double(2.5)}, u"2.5"},
      {u"%y|", {A::Int(1)}, u"%y|"},
      {u"[%d]", {}, u"[]"},
      {u"%p", {A::Pointer(reinterpret_cast<void*>(0xBEEF))}, u"beef"},
  };
  for (const Case& c : kCases) {
    int rv = 0;
    EXPECT_EQ(Format(c.mFormat, c.mArgs, &rv), c.mExpected)
        << std::string(c.mFormat, c.mFormat + std::char_traits<char16_t>::length(c.mFormat));
    // Errors are reported as -1, so this only shows that the buffer entry accepted the format.
    EXPECT_GE(rv, 0);
  }
}

TEST(WideTextFormatter, ErrorsAndBuffers) {
  using A = FormatArgument;
  const A twoTexts[] = {A::UTF16(u"A"), A::UTF16(u"B")};
  char16_t buffer[16];
  // Numbered and unnumbered arguments cannot be mixed, in either order.
  EXPECT_EQ(FormatIntoWideBuffer(buffer, 16, u"%S %2$S", twoTexts), -1);
  EXPECT_EQ(FormatIntoWideBuffer(buffer, 16, u"%1$S %S", twoTexts), -1);
  // %n needs an IntPointer argument; a plain integer fails the whole call, even after "ab" has
  // been formatted.
  const A notPointer[] = {A::Int(1)};
  EXPECT_EQ(FormatIntoWideBuffer(buffer, 16, u"ab%n", notPointer), -1);

  int count = -1;
  const A countArg[] = {A::IntPointer(&count)};
  // %n stores the number of units produced so far and adds none itself, so the count and the
  // return value are both 3.
  EXPECT_EQ(FormatIntoWideBuffer(buffer, 16, u"abc%n", countArg), 3);
  EXPECT_EQ(count, 3);
  bqString s;
  FormatIntoWideString(s, u"abcd%n", countArg);
  EXPECT_EQ(count, 4);

  char16_t four[4];
  // The size includes the terminator, and the return value counts the units stored: 3 here, not
  // the 6 of the full text, unlike the printf helpers above.
  EXPECT_EQ(FormatIntoWideBuffer(four, 4, u"abcdef", {}), 3);
  EXPECT_EQ(std::u16string(four), u"abc");
  // The marker shows that empty output leaves the buffer untouched, so after a result of 0 a
  // caller cannot rely on finding a terminator.
  four[0] = u'Z';
  EXPECT_EQ(FormatIntoWideBuffer(four, 4, u"", {}), 0);
  EXPECT_EQ(four[0], u'Z') << "nothing written, no terminator";
  EXPECT_EQ(FormatIntoWideBuffer(four, 0, u"abc", {}), 0);

  // The string entry replaces the previous text, whereas AppendPrintfText and AppendFmt add to it.
  bqString dest(u"previous text");
  FormatIntoWideString(dest, u"x", {});
  EXPECT_EQ(Str(dest), u"x");
}

}  // namespace
