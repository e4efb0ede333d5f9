/*
 * Exercises the MIME header parameter service through its interface, mostly with tables of header,
 * arguments, expected result code and expected text. One group looks up parameters, including
 * extended and numbered ones, and checks value and language. Others cover charset fallback for raw
 * bytes, the two-step path from raw value to UTF-8, encoded words, and the strict extended-value
 * decoder. The last test uses very large or cut-off headers. Tests that use the service create
 * their own, and results are converted to UTF-8 so that they can be compared with byte literals.
 */
#include <stdlib.h>

#include <string>

#include "gtest/gtest.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/mime/bqMIMEHeaderParam.h"

namespace {

using halvane::net::bqMIMEHeaderParam;

// Create hands the object back through a void pointer with a reference already counted for the
// caller. dont_AddRef takes over that reference; counting again would leave the object alive after
// the last RefPtr is gone. The cast must name the same interface as the kIID passed to Create.
RefPtr<bqIMIMEHeaderParam> NewService() {
  void* raw = nullptr;
  EXPECT_EQ(bqMIMEHeaderParam::Create(bqIMIMEHeaderParam::kIID, &raw), BQ_OK);
  RefPtr<bqIMIMEHeaderParam> service;
  service = RefPtr<bqIMIMEHeaderParam>::dont_AddRef(static_cast<bqIMIMEHeaderParam*>(raw));
  return service;
}

// The length travels with the view, so NUL bytes inside a header reach the service instead of
// ending the string.
bqCString Bytes(std::string_view aText) {
  bqCString s;
  s.AssignChars(aText.data(), aText.size());
  return s;
}

std::string Utf8(const bqAString& aText) {
  bqCString out;
  EXPECT_TRUE(AppendUtf16AsUtf8(out, aText.Data(), aText.Length(), 0));
  return std::string(out.Data(), out.Length());
}

// The header is a string_view because some rows hold NUL bytes, which a plain char pointer would
// cut off. A null or empty mParam asks for the first field, the text before the first semicolon.
struct ParamCase {
  const char* mName;
  std::string_view mHeader;
  const char* mParam;
  bqresult mResult;
  const char* mValue;
  const char* mLanguage;  // null: none handed back
};

// Numbered sections are joined by number, not by position, and joined before charset decoding: %C3
// in section 0 and %A4 in section 1 together make one UTF-8 character. A gap or a malformed number
// ends the value there, so "ab" stays alone even when a valid section 1 follows. A failed extended
// value normally gives way to the plain one, but a decoded NUL fails the whole lookup, even with a
// good plain value present.
TEST(MIMEHeaderParam, GetParameterTable) {
  using namespace std::string_view_literals;
  const ParamCase kCases[] = {
      {"first field", "attachment; filename=a.txt", nullptr, BQ_OK, "attachment", nullptr},
      {"first field empty", "; filename=a.txt", "", BQ_ERROR_FIRST_HEADER_FIELD_COMPONENT_EMPTY, "",
       nullptr},
      {"token", "attachment; filename=a.txt", "filename", BQ_OK, "a.txt", nullptr},
      {"token keeps inner spaces", "inline; filename=my file.txt  ; x=1", "filename", BQ_OK,
       "my file.txt", nullptr},
      {"name case", "inline; FileName=\"b\"", "filename", BQ_OK, "b", nullptr},
      {"escaped quote", "attachment; filename=\"a\\\"b\\c.txt\"", "filename", BQ_OK, "a\"bc.txt",
       nullptr},
      {"semicolon in quotes", "attachment; filename=\"a;b\"; x=y", "filename", BQ_OK, "a;b",
       nullptr},
      {"unterminated quote", "attachment; filename=\"abc", "filename", BQ_OK, "abc", nullptr},
      {"parameters only", "filename=x.bin", "filename", BQ_OK, "x.bin", nullptr},
      {"first plain wins", "a; filename=one; filename=two", "filename", BQ_OK, "one", nullptr},
      {"missing", "attachment; name=a", "filename", BQ_ERROR_INVALID_ARG, "", nullptr},
      {"empty header", "", "filename", BQ_ERROR_INVALID_ARG, "", nullptr},
      {"extended wins after", "a; filename=plain; filename*=UTF-8''%C3%A4.txt", "filename", BQ_OK,
       "\xC3\xA4.txt", nullptr},
      {"extended wins before", "a; filename*=UTF-8'de'%C3%A4.txt; filename=plain", "filename",
       BQ_OK, "\xC3\xA4.txt", "de"},
      {"extended latin1", "a; filename*=iso-8859-1''%E4", "filename", BQ_OK, "\xC3\xA4", nullptr},
      {"extended empty charset", "a; filename*=''abc", "filename", BQ_OK, "abc", nullptr},
      {"extended bad escape ignored", "a; filename*=UTF-8''%G1; filename=p", "filename", BQ_OK, "p",
       nullptr},
      {"extended bad utf-8 dropped", "a; filename*=UTF-8''%FF; filename=p", "filename", BQ_OK, "p",
       nullptr},
      {"extended NUL fails all", "a; filename=good; filename*=UTF-8''a%00b", "filename",
       BQ_ERROR_INVALID_ARG, "", nullptr},
      {"continuations joined", "a; filename*1=\"def\"; filename*0=abc", "filename", BQ_OK, "abcdef",
       nullptr},
      {"continuation charset", "a; filename*0*=UTF-8'en'%C3; filename*1*=%A4x", "filename", BQ_OK,
       "\xC3\xA4x", "en"},
      {"continuation gap", "a; filename*0=ab; filename*2=cd", "filename", BQ_OK, "ab", nullptr},
      {"leading zero stops", "a; filename*0=ab; filename*01=cd; filename*1=ef", "filename", BQ_OK,
       "ab", nullptr},
      {"above 999 stops", "a; filename*0=ab; filename*1000=x; filename*1=ef", "filename", BQ_OK,
       "ab", nullptr},
      {"non-digit stops", "a; filename*0=ab; filename*x=y; filename*1=ef", "filename", BQ_OK, "ab",
       nullptr},
      {"quoted starred refused", "a; filename*0=ab; filename*1*=\"cd\"; filename*2=ef", "filename",
       BQ_OK, "ab", nullptr},
      {"continuation NUL fails", "a; filename*0*=%00", "filename", BQ_ERROR_INVALID_ARG, "",
       nullptr},
      {"trailing NUL padding", "a; filename=x\0\0"sv, "filename", BQ_OK, "x", nullptr},
      {"NUL then text", "a; filename=x\0y"sv, "filename", BQ_ERROR_INVALID_ARG, "", nullptr},
      {"NUL first", "\0"sv, "filename", BQ_ERROR_INVALID_ARG, "", nullptr},
      {"encoded word", "a; filename=\"=?UTF-8?B?w6Q=?=.txt\"", "filename", BQ_OK, "\xC3\xA4.txt",
       nullptr},
      {"CR LF removed", "a; filename=\"a\r\nb\"", "filename", BQ_OK, "ab", nullptr},
  };
  RefPtr<bqIMIMEHeaderParam> service = NewService();
  for (const ParamCase& row : kCases) {
    SCOPED_TRACE(row.mName);
    // The value and language are new for each row, so a row that expects an error also shows that
    // the failed call left no text behind.
    bqString value;
    char* lang = nullptr;
    EXPECT_EQ(
        service->GetParameterHTTP(Bytes(row.mHeader), row.mParam, bqCString(), false, &lang, value),
        row.mResult);
    EXPECT_EQ(Utf8(value), row.mValue);
    if (row.mLanguage) {
      ASSERT_NE(lang, nullptr);
      EXPECT_STREQ(lang, row.mLanguage);
    } else {
      // An empty language, as in UTF-8''abc, is reported the same way as none: the pointer stays
      // null, not an empty string.
      EXPECT_EQ(lang, nullptr);
    }
    // The language string belongs to the caller. Freeing null does nothing, so rows without a
    // language need no test.
    free(lang);
  }
}

TEST(MIMEHeaderParam, RawBytesFallBack) {
  RefPtr<bqIMIMEHeaderParam> service = NewService();
  bqString value;
  // Not UTF-8 and no fallback: read as Latin-1.
  ASSERT_EQ(service->GetParameter(Bytes("a; filename=\xE4.txt"), "filename", bqCString(), false,
                                  nullptr, value),
            BQ_OK);
  // The byte E4 would open a three-byte UTF-8 sequence, but a full stop follows, so the value is
  // not UTF-8. Latin-1 maps E4 to U+00E4, which is C3 A4 in UTF-8.
  EXPECT_EQ(Utf8(value), "\xC3\xA4.txt");
  // A fallback charset decodes the bytes.
  ASSERT_EQ(service->GetParameter(Bytes("a; filename=\x82\xA0"), "filename", Bytes("Shift_JIS"),
                                  false, nullptr, value),
            BQ_OK);
  // In Shift_JIS the pair 82 A0 is the single character U+3042, hence three UTF-8 bytes; a Latin-1
  // reading would have given two characters.
  EXPECT_EQ(Utf8(value), "\xE3\x81\x82");
}

// GetParameterInternal undoes the percent escapes but leaves the bytes in their own charset: %E9
// comes back as the byte E9. The charset it hands back must therefore go to DecodeParameter with
// the value, which turns E9 into C3 A9.
TEST(MIMEHeaderParam, GetParameterInternalHandsBackCharsetAndLanguage) {
  RefPtr<bqIMIMEHeaderParam> service = NewService();
  char* charset = nullptr;
  char* lang = nullptr;
  char* value = nullptr;
  ASSERT_EQ(service->GetParameterInternal(Bytes("a; title*=iso-8859-1'fr'%E9t%E9"), "title",
                                          &charset, &lang, &value),
            BQ_OK);
  EXPECT_STREQ(charset, "iso-8859-1");
  EXPECT_STREQ(lang, "fr");
  EXPECT_STREQ(value, "\xE9t\xE9");
  bqCString utf8;
  EXPECT_EQ(service->DecodeParameter(Bytes(value), charset, nullptr, false, utf8), BQ_OK);
  EXPECT_EQ(std::string(utf8.Data(), utf8.Length()), "\xC3\xA9t\xC3\xA9");
  // With no default charset to turn to, an unknown charset name is an error, not a silent copy of
  // the bytes.
  EXPECT_EQ(service->DecodeParameter(Bytes("x"), "no-such-charset", nullptr, false, utf8),
            BQ_ERROR_UCONV_NOCONV);
  free(charset);
  free(lang);
  free(value);
  EXPECT_EQ(service->GetParameterInternal(Bytes("a"), "title", nullptr, nullptr, nullptr),
            BQ_ERROR_INVALID_ARG);
}

// Headers are plain C strings here because DecodeRFC2047Header takes one. An empty mDefaultCharset
// means that no default is given.
struct WordsCase {
  const char* mName;
  const char* mHeader;
  const char* mDefaultCharset;
  bool mOverride;
  const char* mExpected;
};

// Adjacent words in the same charset are joined as bytes before conversion: "w6Ti" gives C3 A4 E2
// and "gqw=" gives 82 AC, so the euro sign is complete only once both are put together. With
// override on, E4 labelled ISO-8859-2 is read as windows-1251 and becomes U+0434, while a word
// labelled UTF-8 keeps its own charset.
TEST(MIMEHeaderParam, EncodedWordsTable) {
  const WordsCase kCases[] = {
      {"plain", "hello", "", false, "hello"},
      {"Q with underscore", "=?ISO-8859-1?Q?a_=E9?=", "", false, "a \xC3\xA9"},
      {"B", "=?utf-8?b?w6Q=?=", "", false, "\xC3\xA4"},
      {"whitespace between words dropped", "=?UTF-8?Q?a?= \r\n\t =?UTF-8?Q?b?=", "", false, "ab"},
      {"text between words kept", "=?UTF-8?Q?a?= x =?UTF-8?Q?b?=", "", false, "a x b"},
      {"split character joined", "=?UTF-8?B?w6Ti?= =?UTF-8?B?gqw=?=", "", false,
       "\xC3\xA4\xE2\x82\xAC"},
      {"split Q character joined", "=?UTF-8?Q?=E2=82?= =?UTF-8?Q?=AC?=", "", false, "\xE2\x82\xAC"},
      {"three equals", "=?UTF-8?B?YQ===?=", "", false, "a"},
      {"space in charset", "=?UT F-8?Q?a?=", "", false, "=?UT F-8?Q?a?="},
      {"high byte in charset", "=?UT\xC3\xA4?Q?a?=", "", false, "=?UT\xC3\xA4?Q?a?="},
      {"bad letter", "=?UTF-8?X?a?=", "", false, "=?UTF-8?X?a?="},
      {"unterminated", "x =?UTF-8?Q?abc", "", false, "x =?UTF-8?Q?abc"},
      {"language suffix dropped", "=?UTF-8*en?Q?=C3=A4?=", "", false, "\xC3\xA4"},
      {"empty text skipped",
       "a=?UTF-8?Q?"
       "?=b",
       "", false, "ab"},
      {"unknown charset kept encoded", "=?x-nothing?Q?=E4?=", "", false, "=E4"},
      {"unknown-8bit uses default", "=?UNKNOWN-8BIT?Q?=E4?=", "ISO-8859-1", false, "\xC3\xA4"},
      {"override replaces charset", "=?ISO-8859-2?Q?=E4?=", "windows-1251", true, "\xD0\xB4"},
      {"override keeps UTF-8", "=?utf-8?Q?=C3=A4?=", "windows-1251", true, "\xC3\xA4"},
      {"raw bytes in default", "caf\xE9", "ISO-8859-1", false, "caf\xC3\xA9"},
      {"undecodable raw bytes", "a\x81", "Shift_JIS", false, "a\xEF\xBF\xBD"},
      {"tab becomes space", "=?UTF-8?Q?a?=\tb", "", false, "a b"},
      {"NUL in Q text refused", "=?UTF-8?Q?a=00?=", "", false, "a=00"},
      {"continuations eaten", "a\r\n\tb", "", false, "a b"},
  };
  RefPtr<bqIMIMEHeaderParam> service = NewService();
  for (const WordsCase& row : kCases) {
    SCOPED_TRACE(row.mName);
    bqCString out;
    // Malformed words are not errors: the call still succeeds and the text passes through, so each
    // row must return BQ_OK. The fixed true turns on continuation eating, which makes CR LF tab a
    // single space in the last row.
    ASSERT_EQ(
        service->DecodeRFC2047Header(row.mHeader, row.mDefaultCharset, row.mOverride, true, out),
        BQ_OK);
    EXPECT_EQ(std::string(out.Data(), out.Length()), row.mExpected);
  }
  bqCString out;
  EXPECT_EQ(service->DecodeRFC2047Header(nullptr, "", false, true, out), BQ_ERROR_INVALID_ARG);
}

// This decoder is stricter than the parameter lookup: it refuses iso-8859-1, which the extended
// latin1 row above accepts. Raw high bytes, spaces, a cut-off escape and a wrong number of quotes
// are refused as bad arguments. %FF is well formed as an escape and fails only when the bytes are
// decoded as UTF-8, hence its different code.
TEST(MIMEHeaderParam, DecodeRFC5987ParamTable) {
  struct Row {
    const char* mValue;
    bqresult mResult;
    const char* mText;
    const char* mLanguage;
  };
  const Row kRows[] = {
      {"UTF-8'en'%E2%82%AC%20rates", BQ_OK, "\xE2\x82\xAC rates", "en"},
      {"utf-8''a!b", BQ_OK, "a!b", ""},
      {"iso-8859-1''%E4", BQ_ERROR_INVALID_ARG, "", ""},
      {"utf-8''\xC3\xA4", BQ_ERROR_INVALID_ARG, "", ""},
      {"utf-8''a%2", BQ_ERROR_INVALID_ARG, "", ""},
      {"utf-8''a b", BQ_ERROR_INVALID_ARG, "", ""},
      {"utf-8'a", BQ_ERROR_INVALID_ARG, "", ""},
      {"utf-8'a'b'c", BQ_ERROR_INVALID_ARG, "", ""},
      {"utf-8''%00", BQ_ERROR_INVALID_ARG, "", ""},
      {"utf-8''%FF", BQ_ERROR_UDEC_ILLEGALINPUT, "", ""},
  };
  RefPtr<bqIMIMEHeaderParam> service = NewService();
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.mValue);
    bqCString lang;
    bqString text;
    EXPECT_EQ(service->DecodeRFC5987Param(Bytes(row.mValue), lang, text), row.mResult);
    EXPECT_EQ(Utf8(text), row.mText);
    // The language is compared only on success, while the text must be empty after a failure too.
    if (row.mResult == BQ_OK) {
      EXPECT_EQ(std::string(lang.Data(), lang.Length()), row.mLanguage);
    }
  }
}

TEST(MIMEHeaderParam, HostileHeadersStayBounded) {
  std::string many = "attachment";
  // Each value holds an escaped quote, so the scan has to honour the backslash 10000 times to find
  // where a parameter ends. None is named filename, so the search runs through them all and fails.
  for (int i = 0; i < 10000; ++i) many += "; p" + std::to_string(i) + "=\"v\\\"\"";
  RefPtr<bqIMIMEHeaderParam> service = NewService();
  bqString value;
  EXPECT_EQ(service->GetParameterHTTP(Bytes(many), "filename", bqCString(), false, nullptr, value),
            BQ_ERROR_INVALID_ARG);
  std::string sections = "a";
  for (int i = 0; i < 1200; ++i) sections += "; f*" + std::to_string(i) + "=x";
  ASSERT_EQ(service->GetParameterHTTP(Bytes(sections), "f", bqCString(), false, nullptr, value),
            BQ_OK);
  // Sections 0 to 999 add one character each. Section 1000 is above the highest accepted number
  // and ends the value, so the last 200 sections add nothing.
  EXPECT_EQ(value.Length(), 1000u);
  // A backslash at the very end of an unterminated quote must not read past the value.
  EXPECT_EQ(halvane::net::GetParameterHTTP(Bytes("a; f=\"x\\"), "f", value), BQ_OK);
  // The opening quote is dropped, but a backslash with nothing after it to escape is kept as an
  // ordinary character.
  EXPECT_EQ(Utf8(value), "x\\");
}

}  // namespace
