// Line-break conversion between the conventions, copying and in place, 8-bit and 16-bit.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "kelcom/encoding/bqLinebreakConverter.h"

namespace {

using T = LinebreakType;

// Converts text between line-break conventions and checks both the characters and the ownership of
// the buffers. One table feeds three tests: 8-bit and 16-bit conversion into new buffers, and
// conversion of a string object in place. The rows are plain ASCII, so the wide tests can widen
// them character by character. The remaining tests cover shared string buffers, measured lengths,
// when an in-place call swaps the buffer, and refused arguments.
struct Case {
  const char* mName;
  std::string mIn;
  T mFrom;
  T mTo;
  std::string mOut;
};
// The source type decides what counts as a break. With CR as the source, "a\rb\r\nc" becomes
// "a\nb\n\nc", since the LF after the second CR is ordinary text. With CRLF as the source a lone
// CR is converted too. Equal source and target copy mixed breaks untouched.
const Case kCases[] = {
    {"any to LF", "a\r\nb\rc\nd", T::kAny, T::kUnix, "a\nb\nc\nd"},
    {"any to CRLF", "a\r\nb\rc\nd", T::kAny, T::kWindows, "a\r\nb\r\nc\r\nd"},
    {"any to space", "a\r\n\r\nb", T::kAny, T::kSpace, "a  b"},
    {"any, CR at the end", "a\r", T::kAny, T::kUnix, "a\n"},
    {"CRLF to LF", "a\r\nb\r\n", T::kPlatform, T::kUnix, "a\nb\n"},
    {"CRLF to LF, lone CR too", "a\rb\r\nc", T::kPlatform, T::kUnix, "a\nb\nc"},
    {"CRLF to LF, CR last", "a\r", T::kNet, T::kContent, "a\n"},
    {"LF to CRLF", "a\nb", T::kUnix, T::kWindows, "a\r\nb"},
    {"CR to CRLF", "\r\r", T::kMac, T::kNet, "\r\n\r\n"},
    {"CRLF to CRLF copies", "a\r\nb\rc\n", T::kPlatform, T::kWindows, "a\r\nb\rc\n"},
    {"CR to LF", "a\rb\r\nc", T::kMac, T::kUnix, "a\nb\n\nc"},
    {"LF to CR", "a\nb", T::kContent, T::kMac, "a\rb"},
    {"LF to space", "a\nb\n", T::kUnix, T::kSpace, "a b "},
    {"nothing to convert", "abc", T::kUnix, T::kWindows, "abc"},
    {"empty", "", T::kAny, T::kWindows, ""},
    {"long single-character run", std::string(100, '\n') + "x", T::kUnix, T::kMac,
     std::string(100, '\r') + "x"},
};

TEST(Linebreaks, Converts8BitIntoNewBuffers) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mName);
    // A length no conversion can report, so the check fails if the call does not store one.
    int32_t length = -5;
    char* out = ConvertLineBreaks8(c.mIn.data(), c.mFrom, c.mTo, int32_t(c.mIn.size()), &length);
    // Holds for the empty row as well: empty input yields a buffer of length 0, not null, and it
    // still has to be freed.
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out, size_t(length)), c.mOut);
    free(out);
  }
}

TEST(Linebreaks, Converts16BitIntoNewBuffers) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mName);
    const std::u16string in(c.mIn.begin(), c.mIn.end());
    int32_t length = -5;
    char16_t* out = ConvertLineBreaks16(in.data(), c.mFrom, c.mTo, int32_t(in.size()), &length);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::u16string(out, size_t(length)), std::u16string(c.mOut.begin(), c.mOut.end()));
    free(out);
  }
}

TEST(Linebreaks, ConvertsStringsInPlace) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mName);
    const std::u16string in(c.mIn.begin(), c.mIn.end());
    bqString str(in.data(), in.size());
    ASSERT_EQ(ConvertStringLineBreaks(str, c.mFrom, c.mTo), BQ_OK);
    EXPECT_EQ(std::u16string(str.Data(), str.Length()),
              std::u16string(c.mOut.begin(), c.mOut.end()));
    // Conversions that grow or shrink the text must put the terminator back at the new end.
    EXPECT_EQ(str.Data()[str.Length()], u'\0');
  }
}

TEST(Linebreaks, StringConversionLeavesSharersAlone) {
  const bqString original(u"a\nb");
  bqString shared;
  shared = original;  // both hold one buffer
  // Without a common buffer at this point the rest of the test would prove nothing.
  ASSERT_EQ(shared.Data(), original.Data());
  // LF to CR keeps the size and could be done by overwriting, so the string must first get a
  // buffer of its own or the original would change too.
  ASSERT_EQ(ConvertStringLineBreaks(shared, T::kUnix, T::kMac), BQ_OK);
  EXPECT_EQ(std::u16string(shared.Data(), shared.Length()), u"a\rb");
  EXPECT_EQ(std::u16string(original.Data(), original.Length()), u"a\nb");
}

TEST(Linebreaks, MeasuredLengthKeepsTheTerminator) {
  int32_t length = 0;
  // Measuring counts the terminator as input: four characters go in and five come out. With an
  // explicit length, as in the table tests, the reported length covers the text alone.
  char* out = ConvertLineBreaks8("a\nb", T::kUnix, T::kWindows, kLinebreakMeasure, &length);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(length, 5);  // a CR LF b and the terminator
  EXPECT_EQ(std::string(out, 5), std::string("a\r\nb\0", 5));
  free(out);
}

TEST(Linebreaks, InPlaceKeepsTheBufferOnlyForSingleCharacterBreaks) {
  char original[] = "a\rb\rc";
  // The call takes the address of this pointer so that it can point it at a new buffer.
  char* buffer = original;
  int32_t length = 0;
  ASSERT_EQ(ConvertLineBreaksInPlace8(&buffer, T::kMac, T::kUnix, kLinebreakMeasure, &length),
            BQ_OK);
  EXPECT_EQ(buffer, original);
  EXPECT_STREQ(buffer, "a\nb\nc");
  // Five characters plus the terminator, which measuring includes.
  EXPECT_EQ(length, 6);

  // Each LF becomes two characters, so 6 grows to 8 and the text moves to a new heap buffer. That
  // one is freed below; the array it came from must not be.
  ASSERT_EQ(ConvertLineBreaksInPlace8(&buffer, T::kUnix, T::kWindows, kLinebreakMeasure, &length),
            BQ_OK);
  EXPECT_NE(buffer, original);
  EXPECT_STREQ(buffer, "a\r\nb\r\nc");
  EXPECT_EQ(length, 8);
  EXPECT_STREQ(original, "a\nb\nc");  // the old buffer stays as it was, the caller's to free
  free(buffer);

  char16_t wide[] = u"x\ny";
  char16_t* wideBuffer = wide;
  ASSERT_EQ(ConvertLineBreaksInPlace16(&wideBuffer, T::kAny, T::kUnix, 3, &length), BQ_OK);
  EXPECT_NE(wideBuffer, wide);  // source type 0 always copies
  // An explicit length of 3 leaves the terminator out of the conversion, so the result is read by
  // length.
  EXPECT_EQ(std::u16string(wideBuffer, 3), u"x\ny");
  free(wideBuffer);
}

TEST(Linebreaks, RejectsBadArguments) {
  EXPECT_EQ(ConvertLineBreaks8(nullptr, T::kAny, T::kUnix), nullptr);
  EXPECT_EQ(ConvertLineBreaks8("a", T::kUnix, T::kAny), nullptr);  // kAny is a source only
  EXPECT_EQ(ConvertLineBreaks8("a", LinebreakType(8), T::kUnix), nullptr);
  // A negative length other than kLinebreakMeasure is refused.
  EXPECT_EQ(ConvertLineBreaks8("a", T::kUnix, T::kMac, -2), nullptr);
  // Both levels are checked: a null buffer behind a valid pointer, and a null pointer to the
  // buffer.
  char* null = nullptr;
  EXPECT_EQ(ConvertLineBreaksInPlace8(&null, T::kUnix, T::kMac), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(ConvertLineBreaksInPlace8(nullptr, T::kUnix, T::kMac), BQ_ERROR_INVALID_ARG);
  bqString empty;
  // An empty string is not an error; the call succeeds and leaves it empty.
  EXPECT_EQ(ConvertStringLineBreaks(empty, T::kAny, T::kWindows), BQ_OK);
  EXPECT_TRUE(empty.IsEmpty());
}

}  // namespace
