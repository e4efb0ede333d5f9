// The preference-file grammar, table-driven: each row gives a text, the file's kind, every
// definition the value callback must see (in order), every error message with its line, and the
// result.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "modules/libpref/parser/PrefsParser.h"

namespace {

// Parse passes this path by default and RecordError requires it at the start of each message, so a
// test that parses under another path needs a different error callback.
constexpr char kPath[] = "p.js";
constexpr char kErrorMarker[] = ": prefs parse error: ";

// The callbacks are plain function pointers without a context argument, so they leave their
// results in these two vectors. Parse empties both before each run, and what it collected stays
// readable until the next Parse.
std::vector<std::string> gPrefs;
std::vector<std::string> gErrors;

// "<D|U> name <s|i|b>:value [sticky] [locked]"; string bytes outside printable ASCII as \xHH.
void RecordPref(const char* aName, PrefType aType, PrefValueKind aKind, PrefValue aValue,
                bool aIsSticky, bool aIsLocked) {
  // The letter comes from the kind of the definition, not of the file: user_pref in a default file
  // is recorded as "U".
  std::string text = aKind == PrefValueKind::User ? "U " : "D ";
  text += aName;
  switch (aType) {
    case PrefType::String:
      text += " s:";
      // Reading the bytes as unsigned keeps values from 0x80 up positive. Where char is signed,
      // 0xE9 would otherwise be widened to a negative int and printed as \xFFFFFFE9 instead of
      // \xE9. A backslash is printable and is copied as it is. The loop copies the bytes because
      // the value pointer is valid only during the callback.
      for (const unsigned char* p = reinterpret_cast<const unsigned char*>(aValue.mStringVal); *p;
           ++p) {
        if (*p >= 0x20 && *p < 0x7F) {
          text += char(*p);
        } else {
          // Five bytes are used: the backslash, the x, two digits and the final zero.
          char hex[8];
          snprintf(hex, sizeof(hex), "\\x%02X", *p);
          text += hex;
        }
      }
      break;
    case PrefType::Int:
      text += " i:" + std::to_string(aValue.mIntVal);
      break;
    case PrefType::Bool:
      text += aValue.mBoolVal ? " b:true" : " b:false";
      break;
    // An unexpected type leaves a visible mark, so the row fails its comparison instead of passing
    // unnoticed.
    default:
      text += " ?";
  }
  // The flags are written in a fixed order and once each, whatever the source order: "sticky,
  // locked, sticky" is recorded as " sticky locked".
  if (aIsSticky) {
    text += " sticky";
  }
  if (aIsLocked) {
    text += " locked";
  }
  gPrefs.push_back(text);
}

// Keeps "line: text" after checking the message's path, marker and offset.
void RecordError(const char* aMessage, uint32_t aOffset) {
  std::string message = aMessage;
  std::string prefix = std::string(kPath) + ":";
  // A failed ASSERT returns from this function at once, so the message is not stored and a row
  // that expects it also fails its list comparison.
  ASSERT_EQ(message.compare(0, prefix.size(), prefix), 0) << message;
  size_t marker = message.find(kErrorMarker);
  ASSERT_NE(marker, std::string::npos) << message;
  // For "p.js:1: prefs parse error: unknown keyword" the prefix takes 5 characters, the marker
  // starts at 6 and is 21 long, so the offset must be 27. The line number is what lies between
  // prefix and marker, here "1", and the stored entry becomes "1: unknown keyword".
  ASSERT_EQ(aOffset, marker + strlen(kErrorMarker)) << message;
  gErrors.push_back(message.substr(prefix.size(), marker - prefix.size()) + ": " +
                    message.substr(aOffset));
}

bool Parse(const std::string& aText, PrefValueKind aKind, const char* aPath = kPath) {
  // Both vectors must be emptied first, because the callbacks only append and would otherwise add
  // to the results of the row before.
  gPrefs.clear();
  gErrors.clear();
  // The text is given with its final zero byte, as the store hands it over.
  std::string text = aText;
  // size() leaves out the final zero that c_str() supplies, and it counts zero bytes inside the
  // text, which strlen would stop at.
  return pref_file_parse(aPath, aKind, text.c_str(), text.size(), RecordPref, RecordError);
}

// Short names keep the table rows readable; they give the kind of the file being parsed.
constexpr PrefValueKind D = PrefValueKind::Default;
constexpr PrefValueKind U = PrefValueKind::User;

struct ParseCase {
  const char* mName;
  // A std::string can hold zero bytes, but only when built with the s suffix. A plain literal
  // would be cut at its first zero, and the zero byte rows would then test nothing past it.
  std::string mText;
  PrefValueKind mKind;
  // Compared as a whole list, so a missing, additional or reordered definition fails the row.
  std::vector<std::string> mPrefs;
  // Also decides the expected return value: an empty list means the parse must return true.
  std::vector<std::string> mErrors;
};

using namespace std::string_literals;

const ParseCase kCases[] = {
    // Definitions and their kinds.
    {"Empty", "", D, {}, {}},
    {"OnlySpace", " \t\x0B\x0C\n\r\n", U, {}, {}},
    {"AllTypes",
     "pref('a', 'x'); pref(\"b\", 7); pref('c', true); pref('d', false);",
     D,
     {"D a s:x", "D b i:7", "D c b:true", "D d b:false"},
     {}},
    {"StickyPref", "sticky_pref('a', 1);", D, {"D a i:1 sticky"}, {}},
    {"Attributes",
     "pref('a', 1, locked); pref('b', 1, sticky, locked, sticky);",
     D,
     {"D a i:1 locked", "D b i:1 sticky locked"},
     {}},
    {"UserPrefInDefaultFileKeepsAttributes",
     "user_pref('a', 1, locked);",
     D,
     {"U a i:1 locked"},
     {}},
    {"UserPrefInUserFile", "user_pref('a', 1);", U, {"U a i:1"}, {}},
    {"AttributesRefusedInUserFile",
     "user_pref('a', 1, locked);",
     U,
     {},
     {"1: expected ')' after pref value"}},
    {"PrefRefusedInUserFile",
     "pref('a', 1);",
     U,
     {},
     {"1: expected 'user_pref' at start of pref definition"}},
    {"StickyPrefRefusedInUserFile",
     "sticky_pref('a', 1);",
     U,
     {},
     {"1: expected 'user_pref' at start of pref definition"}},
    {"ByteOrderMark", "\xEF\xBB\xBFpref('a', 1);", D, {"D a i:1"}, {}},
    {"ByteOrderMarkLater",
     "pref('a', 1);\xEF\xBB\xBFpref('b', 2); pref('c', 3);",
     D,
     {"D a i:1", "D c i:3"},
     {"1: unexpected character"}},
    {"KeywordSplitsAtDigits", "user_pref1", U, {}, {"1: expected '(' after pref specifier"}},

    // Integers and their range.
    {"IntegerSigns",
     "pref('a', -2147483648); pref('b', +2147483647); pref('c', - /* x */ 5);",
     D,
     {"D a i:-2147483648", "D b i:2147483647", "D c i:-5"},
     {}},
    {"IntegerAboveSignedRange",
     "pref('a', 2147483648); pref('b', 1);",
     D,
     {"D b i:1"},
     {"1: integer literal overflowed"}},
    {"NegativeBelowRange", "pref('a', -2147483649);", D, {}, {"1: integer literal overflowed"}},
    {"IntegerOverflowInTokenizer",
     "pref('a', 4294967296);",
     D,
     {},
     {"1: integer literal overflowed"}},
    {"UnsignedMaxStillTooLarge",
     "pref('a', 4294967295);",
     D,
     {},
     {"1: integer literal overflowed"}},
    {"LetterAfterDigits",
     "pref('a', 12abc); pref('b', 1);",
     D,
     {"D b i:1"},
     {"1: unexpected character in integer literal"}},
    {"NoFloats", "pref('a', 1.5);", D, {}, {"1: unexpected character"}},
    {"PlusWithoutInteger", "pref('a', +true);", D, {}, {"1: expected integer literal after '+'"}},
    {"MinusWithoutInteger", "pref('a', -'x');", D, {}, {"1: expected integer literal after '-'"}},

    // String literals.
    {"OtherQuoteInside",
     "pref('a', \"it's\"); pref('b', 'say \"hi\"');",
     D,
     {"D a s:it's", "D b s:say \"hi\""},
     {}},
    {"Escapes", R"(pref('a', '\\ \' \" \n \r');)", D, {"D a s:\\ ' \" \\x0A \\x0D"}, {}},
    {"HexEscapeNotReencoded", R"(pref('a', '\xe9\x41');)", D, {"D a s:\\xE9A"}, {}},
    {"UnicodeEscape",
     R"(pref('a', 'x\u00e9\u20AC');)",
     D,
     {"D a s:x\\xC3\\xA9\\xE2\\x82\\xAC"},
     {}},
    {"SurrogatePair", R"(pref('a', '\ud83d\ude00');)", D, {"D a s:\\xF0\\x9F\\x98\\x80"}, {}},
    {"LoneHighSurrogate",
     R"(pref('a', '\ud83d'); pref('b', 1);)",
     D,
     {"D b i:1"},
     {"1: expected low surrogate after high surrogate"}},
    {"HighSurrogateThenMalformedLow",
     R"(pref('a', '\ud83d\u12'))"
     "\n;",
     D,
     {},
     {"1: expected low surrogate after high surrogate"}},
    {"InvalidLowSurrogate",
     R"(pref('a', '\ud83d\u0041');)",
     D,
     {},
     {"1: invalid low surrogate after high surrogate"}},
    {"LowSurrogateFirst",
     R"(pref('a', '\ude00');)",
     D,
     {},
     {"1: expected high surrogate before low surrogate"}},
    {"ZeroHexEscape", R"(pref('a', '\x00');)", D, {}, {"1: \\x00 is not allowed"}},
    {"ZeroUnicodeEscape", R"(pref('a', '\u0000');)", D, {}, {"1: \\u0000 is not allowed"}},
    {"ShortHexEscape", R"(pref('a', '\x4');)", D, {}, {"1: malformed \\x escape sequence"}},
    {"ShortUnicodeEscape", R"(pref('a', '\u12g4');)", D, {}, {"1: malformed \\u escape sequence"}},
    {"UnknownEscape",
     R"(pref('a', '\q'); pref('b', 1);)",
     D,
     {"D b i:1"},
     {"1: unexpected escape sequence character after '\\'"}},
    {"EscapedLineBreakCountsTheLine",
     "pref('a', '\\\nx');\nx;",
     D,
     {},
     {"1: unexpected escape sequence character after '\\'", "3: unknown keyword"}},
    {"StringSpansLinesAndCounts",
     "pref('a', 'x\ny\r\nz');\npref('b', 1)\n\npref('c', 2);",
     D,
     {"D a s:x\\x0Ay\\x0D\\x0Az"},
     {"6: expected ';' after ')'"}},
    {"StringErrorReportsItsOwnLine",
     "pref('a', '\\q\n\n');",
     D,
     {},
     {"1: unexpected escape sequence character after '\\'"}},
    {"UnterminatedString", "pref('a', 'abc", D, {}, {"1: unterminated string literal"}},

    // Comments.
    {"Comments",
     "# hash\n// slashes\n/* block\n over lines */ pref( /* in */ 'a' // x\n , 1 # y\n);\n"
     "pref('b', 2);",
     D,
     {"D a i:1", "D b i:2"},
     {}},
    {"UnterminatedBlockComment",
     "pref('a', 1);\n/* never\nclosed",
     D,
     {"D a i:1"},
     {"3: unterminated /* comment"}},
    {"SlashLetter",
     "/x pref('a', 1); pref('b', 2);",
     D,
     {"D b i:2"},
     {"1: expected '/' or '*' after '/'"}},
    {"SlashLineBreak",
     "/\npref('a', 1); pref('b', 2);",
     D,
     {"D b i:2"},
     {"1: expected '/' or '*' after '/'"}},

    // Grammar errors and resynchronisation.
    {"UnknownKeyword", "prefs('a', 1); pref('b', 2);", D, {"D b i:2"}, {"1: unknown keyword"}},
    {"NotASpecifier",
     "'a'; pref('b', 2);",
     D,
     {"D b i:2"},
     {"1: expected pref specifier at start of pref definition"}},
    {"MissingParen",
     "pref 'a', 1); pref('b', 2);",
     D,
     {"D b i:2"},
     {"1: expected '(' after pref specifier"}},
    {"MissingName", "pref(a, 1); pref('b', 2);", D, {"D b i:2"}, {"1: unknown keyword"}},
    {"NameNotString",
     "pref(1, 1); pref('b', 2);",
     D,
     {"D b i:2"},
     {"1: expected pref name after '('"}},
    {"MissingComma",
     "pref('a' 1); pref('b', 2);",
     D,
     {"D b i:2"},
     {"1: expected ',' after pref name"}},
    {"MissingValue",
     "pref('a', ); pref('b', 2);",
     D,
     {"D b i:2"},
     {"1: expected pref value after ','"}},
    {"BadAttribute",
     "pref('a', 1, 2); pref('b', 2);",
     D,
     {"D b i:2"},
     {"1: expected pref attribute after ','"}},
    {"BadAfterAttribute",
     "pref('a', 1, locked sticky); pref('b', 2);",
     D,
     {"D b i:2"},
     {"1: expected ',' or ')' after pref attribute"}},
    {"BadAfterValue",
     "pref('a', 1 2); pref('b', 2);",
     D,
     {"D b i:2"},
     {"1: expected ',' or ')' after pref value"}},
    {"MissingSemicolonLosesTheNext",
     "pref('a', 1) pref('b', 2); pref('c', 3);",
     D,
     {"D c i:3"},
     {"1: expected ';' after ')'"}},
    {"ErrorAtEndOfInput", "pref('a', 1)", D, {}, {"1: expected ';' after ')'"}},
    {"TwoErrorsDeliverWhatLiesBetween",
     "pref(;\npref('b', 2);\npref('c' 3);\npref('d', 4);",
     D,
     {"D b i:2", "D d i:4"},
     {"1: expected pref name after '('", "3: expected ',' after pref name"}},
    {"LineCountsCrLfOnce",
     "\r\n\r\n\n\rpref('a', 1)\r\n;x",
     D,
     {"D a i:1"},
     {"6: unknown keyword"}},
    {"OtherBytes",
     "pref('a', 1);\x01\x7F\x80; pref('b', 2);",
     D,
     {"D a i:1", "D b i:2"},
     {"1: unexpected character"}},

    // A zero byte inside the text is damage: reported, and parsing goes on after it.
    {"ZeroByteBetweenDefinitions",
     "pref('a', 1);\n\0\n; pref('b', 2);"s,
     D,
     {"D a i:1", "D b i:2"},
     {"2: unexpected character"}},
    {"ZeroByteInString",
     "pref('a', 'x\0y'); pref('b', 2);"s,
     D,
     {"D b i:2"},
     {"1: unexpected character"}},
    {"ZeroByteInLineComment",
     "pref('a', 1); # c\0c\n; pref('b', 2);"s,
     D,
     {"D a i:1", "D b i:2"},
     {"1: unexpected character"}},
    {"ZeroByteInBlockComment",
     "pref('a', 1); /* \n\0 */ ; pref('b', 2);"s,
     D,
     {"D a i:1", "D b i:2"},
     {"2: unexpected character"}},
    {"ZeroByteAtTheEnd", "pref('a', 1);\0"s, D, {"D a i:1"}, {"1: unexpected character"}},
};

TEST(PrefsParser, Table) {
  for (const ParseCase& row : kCases) {
    // Adds the row's name to any failure below, including those raised inside the callbacks. The
    // checks are EXPECT, so one bad row does not hide the rest.
    SCOPED_TRACE(row.mName);
    bool result = Parse(row.mText, row.mKind);
    EXPECT_EQ(gPrefs, row.mPrefs);
    EXPECT_EQ(gErrors, row.mErrors);
    EXPECT_EQ(result, row.mErrors.empty());
  }
}

// Holds whole messages with their offsets, for tests that check the full text or use another path.
// Parse does not clear it, so each test that reads it does so itself.
std::vector<std::pair<std::string, uint32_t>> gRawErrors;

void RecordRawError(const char* aMessage, uint32_t aOffset) {
  gRawErrors.emplace_back(aMessage, aOffset);
}

void IgnorePref(const char*, PrefType, PrefValueKind, PrefValue, bool, bool) {}

TEST(PrefsParser, MessageReadsPathLineAndText) {
  const char text[] = "\n\n\n\n\n\npref('a', 1) pref('b', 2);";
  gRawErrors.clear();
  // sizeof counts the literal's own zero byte; subtracting 1 keeps it out of the length but leaves
  // it directly behind the text, where the parser requires it.
  EXPECT_FALSE(pref_file_parse("prefs.js", D, text, sizeof(text) - 1, IgnorePref, RecordRawError));
  // ASSERT stops the test here if no error came, before the element is indexed.
  ASSERT_EQ(gRawErrors.size(), 1u);
  EXPECT_EQ(gRawErrors[0].first, "prefs.js:7: prefs parse error: expected ';' after ')'");
  EXPECT_EQ(gRawErrors[0].second, strlen("prefs.js:7: prefs parse error: "));
}

TEST(PrefsParser, MalformedPathIsShownWithReplacement) {
  const char text[] = "x";
  gRawErrors.clear();
  // The byte 0xFF can never occur in UTF-8, so the message must show U+FFFD in its place, encoded
  // as EF BF BD. One path byte thus becomes three in the message.
  EXPECT_FALSE(pref_file_parse("a\xFF.js", D, text, 1, IgnorePref, RecordRawError));
  ASSERT_EQ(gRawErrors.size(), 1u);
  EXPECT_EQ(gRawErrors[0].first, "a\xEF\xBF\xBD.js:1: prefs parse error: unknown keyword");
}

TEST(PrefsParser, BuffersAreReusedAcrossLongValues) {
  std::string big(5000, 'v');
  // The short definition follows the long one on purpose: leftovers of the 300-byte name or the
  // 5000-byte value in a reused buffer would show up in the second record.
  std::string text = "pref('" + std::string(300, 'n') + "', '" + big + "');pref('s', 'x');";
  Parse(text, D);
  ASSERT_EQ(gPrefs.size(), 2u);
  EXPECT_EQ(gPrefs[0], "D " + std::string(300, 'n') + " s:" + big);
  EXPECT_EQ(gPrefs[1], "D s s:x");
}

TEST(PrefsParserDeathTest, TextWithoutFinalZeroStops) {
  const char text[] = "pref('a', 1);X";
  // The array has 15 bytes, so the length passed is 13 and the byte at index 13 is X, not zero.
  // That byte still lies inside the array, so the check reads valid memory. The statement runs in
  // a child process, whose error output must match the text.
  EXPECT_DEATH(pref_file_parse(kPath, D, text, sizeof(text) - 2, IgnorePref, RecordRawError),
               "must end with a zero byte");
}

}  // namespace
