// printf-style formatting into sinks, and the standard-error writers.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "platform/hlvglue/PrintfTarget.h"

namespace {

class StringTarget final : public halvane::PrintfTarget {
 public:
  std::string mText;

 private:
  bool append(const char* aText, size_t aLength) override {
    mText.append(aText, aLength);
    return true;
  }
};

class FailingTarget final : public halvane::PrintfTarget {
 private:
  bool append(const char*, size_t) override { return false; }
};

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

TEST(HlvPrintfTarget, MixedArgumentsAndStarFields) {
  EXPECT_EQ(Format("%d-%s-%c-%.1f-%%-%u", -3, "mid", 'z', 0.25, 7u), "-3-mid-z-0.2-%-7");
  EXPECT_EQ(Format("%hhd %hu %zu %jd %td %ld", 300, 70000, size_t(12345), intmax_t(-99),
                   ptrdiff_t(-1), -2L),
            "44 4464 12345 -99 -1 -2");
  EXPECT_EQ(Format("[%*d]", 5, 42), "[   42]");
  EXPECT_EQ(Format("[%*d]", -5, 42), "[42   ]");
  EXPECT_EQ(Format("[%.*s]", 3, "abcdef"), "[abc]");
  EXPECT_EQ(Format("[%.*s]", -1, "abcdef"), "[abcdef]");
  EXPECT_EQ(Format("%s", static_cast<const char*>(nullptr)), "(null)");
  std::string pointer = Format("%p", reinterpret_cast<void*>(0x1234));
  EXPECT_NE(pointer.find("1234"), std::string::npos);
  // Long conversions are not cut at an internal buffer size.
  std::string wide = Format("%300d|", 1);
  EXPECT_EQ(wide.size(), 301u);
}

TEST(HlvPrintfTarget, WideStringsAreWrittenAsUtf8) {
  const char16_t text[] = {u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, 0};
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
  EXPECT_EQ(target.emitted(), 14u);
  EXPECT_EQ(target.stored(), 7u);
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_TRUE(target.print("more"));
  EXPECT_EQ(target.emitted(), 18u);
  EXPECT_STREQ(buffer, "abcdefg");
}

TEST(HlvPrintfTarget, FailuresReportFalse) {
  FailingTarget failing;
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
  EXPECT_FALSE(base.print("100%"));
  EXPECT_FALSE(base.print("%k", 1));
  // Field widths that would need gigabytes of padding are refused, not wrapped around.
  EXPECT_FALSE(base.print("%99999999999d", 1));
  EXPECT_FALSE(base.print("%.4294967297d", 1));
  EXPECT_FALSE(base.vprint(nullptr, nullptr));
#pragma GCC diagnostic pop
}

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
  rewind(file);
  char buffer[64] = {};
  ASSERT_NE(fgets(buffer, sizeof(buffer), file), nullptr);
  EXPECT_STREQ(buffer, "line 1 one\n");
  fclose(file);

  testing::internal::CaptureStderr();
  printf_stderr("unrecognized %s %d\n", "code", 5);
  fprintf_stderr(nullptr, "to standard error\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unrecognized code 5\nto standard error\n");
}

}  // namespace
