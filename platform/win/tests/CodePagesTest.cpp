// Code pages: the ANSI setting, both conversion directions and the Win32 size protocol.

#include <gtest/gtest.h>

#include <string>

#include "platform/win/core/HostSettings.h"
#include "platform/win/core/LastError.h"
#include "platform/win/winnls.h"

namespace {

// Checks MultiByteToWideChar and WideCharToMultiByte against literal byte and UTF-16 expectations.
// Narrow and Widen wrap the usual pair of calls, one to measure and one to convert, and turn a
// failure or a disagreement between the two into the text "<fail>", so tests can compare plain
// strings. Tests about error codes, flags and exact buffer sizes call the API directly and read
// the thread's last error straight afterwards. The selected ANSI page outlives a test body, so the
// fixture resets the host settings on the way out.
class CodePagesTest : public ::testing::Test {
 protected:
  void TearDown() override { winpal::ResetHostSettings(); }
};

// The engine's two-step narrowing: size, then fill with "_" for what the page lacks.
std::string Narrow(UINT aPage, std::u16string_view aText, BOOL* aUsedDefault = nullptr) {
  // The size is measured without a default character, so it has to match the second call even when
  // that one substitutes "_". Zero is the API's failure value, which means an empty aText also
  // gives "<fail>".
  int n =
      WideCharToMultiByte(aPage, 0, aText.data(), int(aText.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return "<fail>";
  std::string out(size_t(n), '\0');
  int written = WideCharToMultiByte(aPage, 0, aText.data(), int(aText.size()), out.data(), n, "_",
                                    aUsedDefault);
  return written == n ? out : "<fail>";
}

// The flags go to both calls, because a strict flag can make the measuring call fail as well. The
// length is explicit, so aBytes needs no terminator and may hold NULs.
std::u16string Widen(UINT aPage, std::string_view aBytes, DWORD aFlags = 0) {
  int n = MultiByteToWideChar(aPage, aFlags, aBytes.data(), int(aBytes.size()), nullptr, 0);
  if (n <= 0) return u"<fail>";
  std::u16string out(size_t(n), u'\0');
  return MultiByteToWideChar(aPage, aFlags, aBytes.data(), int(aBytes.size()), out.data(), n) == n
             ? out
             : u"<fail>";
}

TEST_F(CodePagesTest, AnsiCodePageIsUtf8ByDefaultAnd1252WhenSelected) {
  EXPECT_EQ(GetACP(), 65001u);
  // The characters cover UTF-8 lengths of one to four bytes. In page 1252 two of the non-ASCII
  // ones exist, U+00E9 as 0xE9 and U+20AC as 0x80, and the other two do not.
  const std::u16string text = u"h\u00e9llo \u20ac \U0001D11E \u4e2d";
  EXPECT_EQ(Narrow(CP_ACP, text), "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9D\x84\x9E \xE4\xB8\xAD");
  EXPECT_EQ(Widen(CP_ACP, Narrow(CP_ACP, text)), text);

  winpal::SetAnsiCodePage(1252);
  EXPECT_EQ(GetACP(), 1252u);
  BOOL usedDefault = FALSE;
  std::string narrowed = Narrow(CP_ACP, text, &usedDefault);
  // U+1D11E takes two UTF-16 units but gives a single "_", so replacement goes by code point, not
  // by unit.
  EXPECT_EQ(narrowed, "h\xE9llo \x80 _ _");
  EXPECT_TRUE(usedDefault);
  EXPECT_EQ(Widen(CP_ACP, narrowed), u"h\u00e9llo \u20ac _ _");
  // Starting from TRUE proves that the call writes FALSE when nothing was replaced, instead of
  // leaving the variable alone.
  usedDefault = TRUE;
  Narrow(CP_ACP, u"plain", &usedDefault);
  EXPECT_FALSE(usedDefault);
}

TEST_F(CodePagesTest, DecodingTable) {
  struct Case {
    UINT mPage;
    // A std::string rather than a pointer, so that the row with an embedded NUL keeps its three
    // bytes; a bare literal would stop after "a".
    std::string mBytes;
    std::u16string mExpected;
  } const kCases[] = {
      {1252, "\x80\x81\x9F\xFF", u"\u20ac\u0081\u0178\u00ff"},
      {28591, "\x80\xFF", u"\u0080\u00ff"},
      {20127, "a\xC0", u"a\ufffd"},
      {CP_UTF8, "a\xC3", u"a\ufffd"},                    // truncated sequence
      {CP_UTF8, "\xE2\x82x", u"\ufffdx"},                // one maximal subpart, one U+FFFD
      {CP_UTF8, "\xC0\xAF", u"\ufffd\ufffd"},            // overlong lead is invalid alone
      {CP_UTF8, "\xED\xA0\x80", u"\ufffd\ufffd\ufffd"},  // encoded surrogate
      {CP_UTF8, "\xF4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
      {CP_UTF8, std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Widen(c.mPage, c.mBytes), c.mExpected) << c.mPage << " " << c.mBytes;
  }
}

TEST_F(CodePagesTest, StrictFlagsRefuseWhatCannotBeConverted) {
  winpal::SetThreadLastError(0);
  // There is no output buffer here: the strict flag must already refuse the bad byte while
  // measuring.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, nullptr, 0), 0);
  EXPECT_EQ(winpal::GetThreadLastError(), DWORD(ERROR_NO_UNICODE_TRANSLATION));
  // A high surrogate with no low one after it. The array has no terminator, so callers must pass
  // the length 3.
  const char16_t lone[] = {u'a', 0xD800, u'b'};
  char out[8];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 3, out, 8, nullptr, nullptr),
            0);
  EXPECT_EQ(winpal::GetThreadLastError(), DWORD(ERROR_NO_UNICODE_TRANSLATION));
  // The engine's two-step narrowing stays consistent: the "_" default is not used for UTF-8.
  EXPECT_EQ(Narrow(CP_UTF8, std::u16string_view(lone, 3)),
            "a\xEF\xBF\xBD"
            "b");
  // One byte for "a", three for U+FFFD in place of the surrogate and one for "b" make 5.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, 3, out, 8, nullptr, nullptr), 5);
  EXPECT_EQ(std::string(out, 5),
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(CodePagesTest, LengthsAndBufferProtocol) {
  WCHAR wide[8];
  // Explicit lengths need no terminator and convert none.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abcdef", 3, wide, 8), 3);
  EXPECT_EQ(std::u16string(wide, 3), u"abc");
  // -1 converts through the terminator and counts it.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0), 4);
  // Four units are exactly enough for "abc" and its terminator, so a full buffer is not an error.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wide, 4), 4);
  EXPECT_EQ(wide[3], u'\0');
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20ac", -1, nullptr, 0, nullptr, nullptr), 4);

  winpal::SetThreadLastError(0);
  // Three units do not fit in two: the result is 0, not a count of what would have fitted.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, wide, 2), 0);
  EXPECT_EQ(winpal::GetThreadLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  // The euro sign needs three bytes in UTF-8, one more than this buffer has.
  char narrow[2];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20ac", 1, narrow, 2, nullptr, nullptr), 0);
  EXPECT_EQ(winpal::GetThreadLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));

  struct Bad {
    UINT mPage;
    DWORD mFlags;
    int mLength;
    DWORD mError;
  } const kBad[] = {
      {CP_UTF8, 0, 0, ERROR_INVALID_PARAMETER},   // empty input
      {CP_UTF8, 0, -2, ERROR_INVALID_PARAMETER},  // negative length
      {932, 0, 1, ERROR_INVALID_PARAMETER},       // a code page this host lacks
      {CP_UTF8, MB_PRECOMPOSED, 1, ERROR_INVALID_FLAGS},
  };
  for (const Bad& bad : kBad) {
    // Three of the rows expect the same error, so without the reset a row could pass on the value
    // left by the one before it.
    winpal::SetThreadLastError(0);
    EXPECT_EQ(MultiByteToWideChar(bad.mPage, bad.mFlags, "a", bad.mLength, wide, 8), 0);
    EXPECT_EQ(winpal::GetThreadLastError(), bad.mError) << bad.mPage << " " << bad.mLength;
  }
  // A null source with a positive length. The last table row left ERROR_INVALID_FLAGS behind, so
  // the expected code must come from this call.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, nullptr, 1, wide, 8), 0);
  EXPECT_EQ(winpal::GetThreadLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(IsValidCodePage(1252));
  EXPECT_FALSE(IsValidCodePage(932));
}

}  // namespace
