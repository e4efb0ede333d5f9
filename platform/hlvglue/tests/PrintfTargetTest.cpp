// printf-style formatting into sinks, and the standard-error writers.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "platform/hlvglue/PrintfTarget.h"

namespace {

// Collects the output in a string that tests can read, and also append to directly, and never
// refuses a piece.
class StringTarget final : public halvane::PrintfTarget {
 public:
  std::string mText;

 private:
  bool append(const char* aText, size_t aLength) override {
    mText.append(aText, aLength);
    return true;
  }
};

// Refuses each piece it is given, so print has to pass a sink's failure on to its caller.
class FailingTarget final : public halvane::PrintfTarget {
 private:
  bool append(const char*, size_t) override { return false; }
};

// Formats into a fresh target and returns the text. Each use also checks that print succeeded and
// that the emitted count equals the number of characters the sink received.
template <typename... Args>
std::string Format(const char* aFormat, Args... aArgs) {
  StringTarget target;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  EXPECT_TRUE(target.print(aFormat, aArgs...)) << aFormat;
#pragma GCC diagnostic pop
  EXPECT_EQ(target.emitted(), target.mText.size());
  return target.mText;
}

// Gives the C library's text for a single argument. The longest results compared here, about 340
// characters for 1e300 with 40 decimals, fit the buffer; longer ones would be cut and no longer
// serve as a reference.
template <typename T>
std::string CFormat(const char* aFormat, T aValue) {
  char buffer[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  snprintf(buffer, sizeof(buffer), aFormat, aValue);
#pragma GCC diagnostic pop
  return buffer;
}

// The C library is the reference for the C99 conversions.
TEST(HlvPrintfTarget, ConversionsMatchTheCLibrary) {
  // LLONG_MIN has no positive counterpart in its type, so its digits cannot come from a plain
  // negation. A value of -1 under %llx reads as sixteen f digits, and %.5lld pads 12 to 00012.
  struct {
    const char* mFormat;
    long long mValue;
  } const kIntegers[] = {
      {"%lld", LLONG_MIN}, {"%lld", LLONG_MAX}, {"%+5lld|", 42}, {"%-6lld|", -7},
      {"%06lld", -42},     {"%llx", -1},        {"%#llX", 255},  {"%llo", 8},
      {"%.5lld", 12},      {"% lld", 3},        {"%llu", 18},    {"%qd", -5},
  };
  for (const auto& c : kIntegers) {
    EXPECT_EQ(Format(c.mFormat, c.mValue), CFormat(c.mFormat, c.mValue)) << c.mFormat;
  }
  // 2.675 is stored slightly below its decimal value, so two places give 2.67 and not 2.68. The
  // infinities check the lower-case and upper-case spellings.
  struct {
    const char* mFormat;
    double mValue;
  } const kDoubles[] = {
      {"%f", 3.25},     {"%.2f", 2.675}, {"%e", -1e-300},   {"%g", 1e20},       {"%G", 1e-5},
      {"%10.3f|", 1.5}, {"%a", 1.0},     {"%f", 1.0 / 0.0}, {"%F", -1.0 / 0.0},
  };
  for (const auto& c : kDoubles) {
    EXPECT_EQ(Format(c.mFormat, c.mValue), CFormat(c.mFormat, c.mValue)) << c.mFormat;
  }
  struct {
    const char* mFormat;
    const char* mValue;
  } const kStrings[] = {{"[%s]", "text"}, {"[%.2s]", "text"}, {"[%8s]", "abc"}, {"[%-8s]", "abc"}};
  for (const auto& c : kStrings) {
    EXPECT_EQ(Format(c.mFormat, c.mValue), CFormat(c.mFormat, c.mValue)) << c.mFormat;
  }
}

// Integers, characters and strings are formatted without the C library; every flag, width and
// precision combination must still give its bytes exactly.
TEST(HlvPrintfTarget, DirectConversionsMatchTheCLibrary) {
  // Beginnings of conversions, completed below with a length and a letter. They include flags that
  // cancel each other: a minus sign or a precision overrides zero padding, so %08.3lld turns 42
  // into five spaces and 042. A precision of 0 prints no digits for the value 0, except where #
  // makes octal keep one.
  const char* const kIntegerSpecs[] = {
      "%",    "%-",   "%+",   "% ",   "%#",   "%0",    "%5",     "%-5",      "%05", "%+05",
      "% 05", "%-05", "%.0",  "%.3",  "%8.3", "%-8.3", "%08.3",  "%#.0",     "%#8", "%#08",
      "%#-8", "%+.0", "% .0", "%#.5", "%1",   "%.25",  "%30.25", "%-+ #030",
  };
  const long long kSigned[] = {0,         1,        -1, 7, -42, 99, 100, -12345, 1234567890123,
                               LLONG_MIN, LLONG_MAX};
  const unsigned long long kUnsigned[] = {0, 1, 8, 255, 4096, 0xDEADBEEF, ULLONG_MAX};
  for (const char* spec : kIntegerSpecs) {
    for (const char* conversion : {"lld", "lli"}) {
      // The brackets put literal text on both sides of the conversion, so the switch between text
      // and padding is compared as well.
      std::string format = std::string("<") + spec + conversion + ">";
      for (long long value : kSigned) {
        EXPECT_EQ(Format(format.c_str(), value), CFormat(format.c_str(), value))
            << format << " " << value;
      }
    }
    for (const char* conversion : {"llu", "llo", "llx", "llX"}) {
      std::string format = std::string("<") + spec + conversion + ">";
      for (unsigned long long value : kUnsigned) {
        EXPECT_EQ(Format(format.c_str(), value), CFormat(format.c_str(), value))
            << format << " " << value;
      }
    }
  }
  // Length modifiers narrow the argument before it is written.
  EXPECT_EQ(
      Format("%hhd %hhu %hd %hu %hhx %d %u", 200, 511, 40000, 70000, 0x1FF, INT32_MIN, UINT32_MAX),
      "-56 255 -25536 4464 ff -2147483648 4294967295");

  // A precision cuts text but never extends it: %.2 leaves ab of abc, and %.9 stops at the end of
  // the string. The last two entries carry flags meant for numbers, where the C library's
  // behaviour is simply matched.
  const char* const kTextSpecs[] = {"%",     "%-",  "%6",  "%-6", "%.2", "%6.2",
                                    "%-6.2", "%.0", "%.9", "%06", "%+ #"};
  for (const char* spec : kTextSpecs) {
    std::string format = std::string("[") + spec + "s]";
    for (const char* text : {"", "abc", "abcdefgh"}) {
      EXPECT_EQ(Format(format.c_str(), text), CFormat(format.c_str(), text)) << format;
    }
    format = std::string("[") + spec + "c]";
    EXPECT_EQ(Format(format.c_str(), 'q'), CFormat(format.c_str(), 'q')) << format;
  }
  // A null string reads as "(null)", precision included. Read through a volatile so that the
  // compiler's format check does not see the null.
  const char* volatile nullText = nullptr;
  // The expected text is written out because passing null to %s is undefined in C. Three
  // characters of (null) are (nu, and a width of 8 puts two spaces before its six characters.
  EXPECT_EQ(Format("[%.3s|%8s]", nullText, nullText), "[(nu|  (null)]");
  // A zero character is part of the output.
  EXPECT_EQ(Format("a%cb", 0), std::string("a\0b", 3));
  // Padding longer than any internal buffer.
  EXPECT_EQ(Format("%-300d|%0300x|%.300d", 5, 0xABu, -1),
            CFormat("%-300d|", 5) + CFormat("%0300x|", 0xABu) + CFormat("%.300d", -1));
  EXPECT_EQ(Format("[%300s]", "x"), CFormat("[%300s]", "x"));
}

// Fixed-point values that need no rounding are written directly; the rest, and every tie, must
// still round as the C library does.
TEST(HlvPrintfTarget, FixedPointMatchesTheCLibrary) {
  // Holds exact ties such as 0.125, 0.5 and 2.5, which go to the even digit: 0.125 gives 0.12 with
  // two places and 2.5 gives 2 with none. Beside them stand negative zero, which keeps its sign,
  // values that are not exact in binary, whole numbers near 2^51 and 2^52, and the infinities and
  // NaN.
  const double kValues[] = {0.0,
                            -0.0,
                            1.25,
                            -1.25,
                            0.125,
                            0.375,
                            2.5,
                            0.5,
                            1.5,
                            0.1,
                            -0.0001,
                            123.456,
                            1e-7,
                            999.9995,
                            1e14,
                            -1e14,
                            1e15,
                            4503599627370497.0,
                            1e22,
                            1e300,
                            1.0 / 0.0,
                            -1.0 / 0.0,
                            0.0 / 0.0,
                            2251799813685247.0,
                            0.000244140625,
                            7.0};
  // The precisions run from none to 40 places, past the digits a double can distinguish, where its
  // exact binary value must be written out.
  const char* const kSpecs[] = {"%f",   "%.0f",  "%.1f",  "%.2f",   "%.3f",     "%.6f",
                                "%.9f", "%.15f", "%.16f", "%12.3f", "%-12.3f|", "%F",
                                "%.2F", "%+.2f", "% .1f", "%#.0f",  "%08.2f",   "%.40f"};
  for (const char* spec : kSpecs) {
    for (double value : kValues) {
      EXPECT_EQ(Format(spec, value), CFormat(spec, value)) << spec << " " << value;
    }
  }
  // Sixty-fourths are exact in binary and need up to six decimals, so shorter precisions often
  // have to round and sometimes meet a tie. For i = 9 the value is 0.140625, which five places
  // turn into 0.14062.
  for (int i = -2000; i <= 2000; i += 7) {
    double value = i / 64.0;
    for (const char* spec : {"%.0f", "%.1f", "%.3f", "%.5f"}) {
      EXPECT_EQ(Format(spec, value), CFormat(spec, value)) << spec << " " << value;
    }
  }
  // A negative width taken from an argument means left alignment, so 0.75 is followed by five
  // spaces to fill nine columns.
  EXPECT_EQ(Format("[%*.*f]", -9, 2, 0.75), "[0.75     ]");
}

TEST(HlvPrintfTarget, MixedArgumentsAndStarFields) {
  // 0.25 is an exact tie at one decimal and rounds to the even digit, giving 0.2.
  EXPECT_EQ(Format("%d-%s-%c-%.1f-%%-%u", -3, "mid", 'z', 0.25, 7u), "-3-mid-z-0.2-%-7");
  // The shorter types keep the low bits: 300 - 256 = 44 and 70000 - 65536 = 4464.
  EXPECT_EQ(Format("%hhd %hu %zu %jd %td %ld", 300, 70000, size_t(12345), intmax_t(-99),
                   ptrdiff_t(-1), -2L),
            "44 4464 12345 -99 -1 -2");
  EXPECT_EQ(Format("[%*d]", 5, 42), "[   42]");
  EXPECT_EQ(Format("[%*d]", -5, 42), "[42   ]");
  EXPECT_EQ(Format("[%.*s]", 3, "abcdef"), "[abc]");
  // A negative precision from an argument counts as not given, so the whole string is written.
  EXPECT_EQ(Format("[%.*s]", -1, "abcdef"), "[abcdef]");
  EXPECT_EQ(Format("%s", static_cast<const char*>(nullptr)), "(null)");
  // The form of %p is left to the implementation, so the test looks for the digits alone.
  std::string pointer = Format("%p", reinterpret_cast<void*>(0x1234));
  EXPECT_NE(pointer.find("1234"), std::string::npos);
  // Long conversions are not cut at an internal buffer size.
  std::string wide = Format("%300d|", 1);
  EXPECT_EQ(wide.size(), 301u);
}

TEST(HlvPrintfTarget, WideStringsAreWrittenAsUtf8) {
  // Covers each UTF-8 length: one byte for a, two for 0xE9, three for 0x20AC, and four for the
  // surrogate pair, which must be joined into U+1F600 first.
  const char16_t text[] = {u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, 0};
  // A low surrogate without its high half has no character of its own and is written as U+FFFD,
  // the bytes EF BF BD.
  const char16_t lone[] = {u'x', 0xDC00, u'y', 0};
  StringTarget target;
  halvane::PrintfTarget& base = target;
  // "%S" carries a UTF-16 string here; the compiler's check knows it as wchar_t.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-overflow"
  EXPECT_TRUE(base.print("%S|%S|%.1S|%S", text, lone, text, static_cast<const char16_t*>(nullptr)));
#pragma GCC diagnostic pop
  EXPECT_EQ(target.mText, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80|x\xEF\xBF\xBDy|a|(null)");
}

TEST(HlvPrintfTarget, TruncatingTargetCountsTheFullLength) {
  char buffer[8];
  halvane::FixedBufferPrintfTarget target(buffer, sizeof(buffer));
  EXPECT_TRUE(target.print("%s-%d", "abcdefgh", 12345));
  // The full text has 8 + 1 + 5 = 14 characters. The buffer keeps seven of them and the
  // terminator, and print still reports success.
  EXPECT_EQ(target.emitted(), 14u);
  EXPECT_EQ(target.stored(), 7u);
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_TRUE(target.print("more"));
  // The count goes on across calls, 14 + 4 = 18, although nothing more fits.
  EXPECT_EQ(target.emitted(), 18u);
  EXPECT_STREQ(buffer, "abcdefg");
}

TEST(HlvPrintfTarget, FailuresReportFalse) {
  FailingTarget failing;
  // Plain text and a converted number are tried separately, as each has to report the sink's
  // refusal.
  EXPECT_FALSE(failing.print("text"));
  EXPECT_FALSE(failing.print("%d", 1));
  StringTarget target;
  halvane::PrintfTarget& base = target;
  int written = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-overflow"
  // "%n" would write through an argument: refused, and nothing is written.
  EXPECT_FALSE(base.print("ab%n", &written));
  EXPECT_EQ(written, 0);
  // A percent sign that ends the format and an unknown letter are both errors, not literal text.
  EXPECT_FALSE(base.print("100%"));
  EXPECT_FALSE(base.print("%k", 1));
  // Field widths that would need gigabytes of padding are refused, not wrapped around.
  EXPECT_FALSE(base.print("%99999999999d", 1));
  // 4294967297 is 2^32 + 1, so a 32-bit count that wrapped would take it for a precision of 1 and
  // succeed.
  EXPECT_FALSE(base.print("%.4294967297d", 1));
  EXPECT_FALSE(base.vprint(nullptr, nullptr));
#pragma GCC diagnostic pop
}

// The extremes of each width show that signed and unsigned values of the same size are told apart,
// and that hexadecimal is lower case without a prefix. The spaces go straight into the string,
// past the target's own count, so emitted() is not compared here.
TEST(HlvPrintfTarget, IntegerAppends) {
  StringTarget target;
  target.appendIntDec(int32_t(INT32_MIN));
  target.mText += ' ';
  target.appendIntDec(uint32_t(UINT32_MAX));
  target.mText += ' ';
  target.appendIntDec(int64_t(INT64_MIN));
  target.mText += ' ';
  target.appendIntDec(uint64_t(UINT64_MAX));
  target.mText += ' ';
  target.appendIntHex(uint32_t(0xDEADBEEF));
  target.mText += ' ';
  target.appendIntHex(uint64_t(UINT64_MAX));
  EXPECT_EQ(target.mText,
            "-2147483648 4294967295 -9223372036854775808 18446744073709551615 deadbeef "
            "ffffffffffffffff");
}

TEST(HlvPrintfTarget, StandardErrorWriters) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  fprintf_stderr(file, "line %d %s\n", 1, "one");
  // A stream opened for update needs repositioning between writing and reading; this also returns
  // to the start of the text.
  rewind(file);
  char buffer[64] = {};
  ASSERT_NE(fgets(buffer, sizeof(buffer), file), nullptr);
  EXPECT_STREQ(buffer, "line 1 one\n");
  fclose(file);

  // From here until the captured text is fetched, standard error is redirected. Both writers are
  // called in between, so their order is checked too, and the null stream must lead to standard
  // error.
  testing::internal::CaptureStderr();
  printf_stderr("unrecognized %s %d\n", "code", 5);
  fprintf_stderr(nullptr, "to standard error\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unrecognized code 5\nto standard error\n");
}

}  // namespace
