/*
 * Feeds INI text to a parser through ParseText, ParseFile and SetValue, then reads back what it
 * holds through WriteText, GetValue and the two ForEach calls. The helpers at the top turn those
 * calls into plain strings, so that a case is often one comparison of the whole text form. The
 * later tests work on real files in a scratch directory of their own, make chosen Windows calls
 * fail, and read the result with std::ifstream, so that the parser's own reading code has no part
 * in the check. Death tests cover the calls that must stop the process, and a forked writer is
 * killed to see what it leaves on disk.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "kelcom/containers/bqINIParser.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/wintypes.h"

namespace {

// Binary mode keeps line ends and zero bytes as they are on disk. A file that can't be opened
// fails the expectation and yields an empty string, so a comparison with "" can't pass unnoticed
// on an absent file.
std::string ReadHostFile(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  EXPECT_TRUE(in.good()) << aPath;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The directory macro is joined to "/ini/" as adjacent literals, so it has to expand to a string
// literal.
std::string DataPath(const char* aName) {
  return std::string(VORNIX_TEST_DATA_DIR "/ini/") + aName;
}

// Host paths are rooted paths on drive C: for the Windows layer; these are plain ASCII.
std::u16string WidePath(const std::string& aPath) {
  // Widens byte by byte with no decoding, so a path with a byte above 0x7F would come out as wrong
  // UTF-16 units.
  return std::u16string(aPath.begin(), aPath.end());
}

// The string is built from pointer and length, so a zero byte inside the output would take part in
// the comparison instead of ending it.
std::string TextOf(bqINIParser_internal& aParser) {
  bqCString out;
  EXPECT_EQ(aParser.WriteText(out), BQ_OK);
  return std::string(out.BeginReading(), out.Length());
}

// Returns the error flag, while the result code is expected to be BQ_OK even for malformed text: a
// bad line is reported through the flag alone. The view carries its length, so zero bytes in the
// text reach the parser.
bool ParseString(bqINIParser_internal& aParser, const std::string& aText) {
  SubstringView<char> text(aText.data(), aText.size());
  // Starts as true so that a parser that forgets to write the flag shows up in the cases that
  // expect false.
  bool hadErrors = true;
  EXPECT_EQ(aParser.ParseText(text, &hadErrors), BQ_OK);
  return hadErrors;
}

// The callback returns true to ask for the next section. Names are copied into strings, so the
// list doesn't depend on how long the callback's pointers stay valid.
std::vector<std::string> SectionsOf(bqINIParser_internal& aParser) {
  std::vector<std::string> sections;
  EXPECT_EQ(aParser.ForEachSection([&](const char* aSection) {
    sections.emplace_back(aSection);
    return true;
  }),
            BQ_OK);
  return sections;
}

// Gives each pair as "key=value" in list order. A well-formed name that isn't held yields an empty
// vector, because ForEachKey answers BQ_OK without calling back; a malformed name would fail the
// expectation.
std::vector<std::string> KeysOf(bqINIParser_internal& aParser, const char* aSection) {
  std::vector<std::string> keys;
  EXPECT_EQ(aParser.ForEachKey(aSection,
                               [&](const char* aKey, const char* aValue) {
                                 keys.push_back(std::string(aKey) + "=" + aValue);
                                 return true;
                               }),
            BQ_OK);
  return keys;
}

// Each case leaves at most one section so that the text form does not depend on table order.
TEST(INIParser, ParsesLines) {
  // One input with both of its outcomes. A malformed header ends the current section, so the keys
  // below it are dropped up to the next good header: "[s]\na=1\n[t\nk=v\n" keeps a=1 and loses
  // k=v.
  struct Case {
    const char* mName;
    // A std::string, because some inputs hold zero bytes and need an explicit length: "[s]\n" is 4
    // bytes, "a\0b=1\n" is 6 and "c=2\n" is 4, which makes the 14 given. Some literals are split
    // in two since an escape would otherwise swallow the next character, as in \xBF followed by a,
    // or \0 followed by 2.
    std::string mInput;
    bool mHadErrors;
    // The normal form from WriteText: header line, one line per key, then an empty line. Thus
    // "[s]\nk=v" without a final line break still comes back as "[s]\nk=v\n\n".
    const char* mText;
  } const cases[] = {
      {"empty", "", false, ""},
      {"plain", "[s]\nk=v\n", false, "[s]\nk=v\n\n"},
      {"header trailing blanks", "[s] \t\nk=v", false, "[s]\nk=v\n\n"},
      {"header leading blanks", " \t[s]\nk=v", false, "[s]\nk=v\n\n"},
      {"text after header drops keys until next header", "[a] x\nk=v\nk2=v2\n[b]\nk3=v3\n", true,
       "[b]\nk3=v3\n\n"},
      {"unclosed header", "[s]\na=1\n[t\nk=v\n", true, "[s]\na=1\n\n"},
      {"empty section name", "[]\nk=v\n", true, ""},
      {"bracket inside name", "[a[b]\nk=v\n", true, ""},
      {"spaces around equals stay", "[s]\nkey = value \n", false, "[s]\nkey = value \n\n"},
      {"empty value", "[s]\nk=\n", false, "[s]\nk=\n\n"},
      {"empty key", "[s]\n=v\nk=v\n", true, "[s]\nk=v\n\n"},
      {"further equals in value", "[s]\nk=a=b=\n", false, "[s]\nk=a=b=\n\n"},
      {"no equals", "[s]\njunk\nk=v\n", true, "[s]\nk=v\n\n"},
      {"leading blanks of a key dropped", "[s]\n \tk=v\n", false, "[s]\nk=v\n\n"},
      {"comments", "# one\n; two\n[s]\n#k=v\n;k=v\nk=v\n", false, "[s]\nk=v\n\n"},
      {"indented comment marker is a key line", "[s]\n  # not a comment\nk=v\n", true,
       "[s]\nk=v\n\n"},
      {"indented comment with equals is a key", "[s]\n ;x=1\n", false, "[s]\n;x=1\n\n"},
      {"key before any section", "k=v\n[s]\na=b\n", true, "[s]\na=b\n\n"},
      {"header without keys makes no section", "[empty]\n", false, ""},
      {"repeated key keeps its place", "[s]\na=1\nb=2\na=3\n", false, "[s]\na=3\nb=2\n\n"},
      {"repeated header continues the section", "[s]\na=1\n[s]\nb=2\n", false, "[s]\na=1\nb=2\n\n"},
      {"line breaks of every kind", "\r\n[s]\r\n\r\n\ra=1\rb=2\n\nc=3", false,
       "[s]\na=1\nb=2\nc=3\n\n"},
      {"blank-only lines", "[s]\n \t \na=1\n", false, "[s]\na=1\n\n"},
      {"utf-8 byte order mark", "\xEF\xBB\xBF[s]\na=1\n", false, "[s]\na=1\n\n"},
      {"byte order mark not at start",
       "[s]\n\xEF\xBB\xBF"
       "a=1\n",
       false,
       "[s]\n\xEF\xBB\xBF"
       "a=1\n\n"},
      {"zero in a key line", std::string("[s]\na\0b=1\nc=2\n", 14), true, "[s]\nc=2\n\n"},
      {"zero in a value",
       std::string("[s]\na=1\0"
                   "2\nc=2\n",
                   14),
       true, "[s]\nc=2\n\n"},
      {"zero in a header", std::string("[s\0t]\na=1\n", 10), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mName);
    bqINIParser_internal parser;
    // Flag and text are checked apart, because an error in one line must not cost the good lines
    // around it.
    EXPECT_EQ(ParseString(parser, c.mInput), c.mHadErrors);
    EXPECT_EQ(TextOf(parser), c.mText);
  }
}

// Parsing merges into the present contents and clears nothing first. The key "again" is updated
// where it stands, second in the list, and "new" goes to the end.
TEST(INIParser, ParsingKeepsWhatIsHeld) {
  bqINIParser_internal parser;
  ASSERT_EQ(parser.SetValue("s", "old", "1"), BQ_OK);
  ASSERT_EQ(parser.SetValue("s", "again", "1"), BQ_OK);
  EXPECT_FALSE(ParseString(parser, "[s]\nagain=2\nnew=3\n"));
  EXPECT_EQ(TextOf(parser), "[s]\nold=1\nagain=2\nnew=3\n\n");
  // The flag is reset by every parse.
  bool hadErrors = true;
  EXPECT_EQ(parser.ParseText(bqCString(), &hadErrors), BQ_OK);
  EXPECT_FALSE(hadErrors);
  // The flag pointer may be left out. A line that is no key at all still gives BQ_OK.
  EXPECT_EQ(parser.ParseText(bqCString("junk")), BQ_OK);
}

// "S" and "s" must stay two sections, each with its own keys.
TEST(INIParser, SectionsAreCaseSensitiveAndListedAsWritten) {
  bqINIParser_internal parser;
  EXPECT_FALSE(ParseString(parser, "[S]\na=1\n[s]\nb=2\n[t]\nc=3\n"));
  std::vector<std::string> sections = SectionsOf(parser);
  ASSERT_EQ(sections.size(), 3u);
  // The order of sections isn't fixed, so the expected text is put together from the order that
  // ForEachSection reports. The comparison then demands that WriteText walks the sections in that
  // same order.
  std::string expected;
  for (const std::string& section : sections) {
    expected += "[" + section + "]\n";
    for (const std::string& key : KeysOf(parser, section.c_str())) {
      expected += key + "\n";
    }
    expected += "\n";
  }
  EXPECT_EQ(TextOf(parser), expected);
  bqCString value;
  EXPECT_EQ(parser.GetValue("S", "a", value), BQ_OK);
  // The name is well formed but the key lives in "S", so the answer is the not-found code and not
  // the illegal-value one.
  EXPECT_EQ(parser.GetValue("s", "a", value), BQ_ERROR_FAILURE);
}

// Refused are empty names and keys, brackets in section names, an equals sign in keys, and line
// breaks in all three. These would not survive the text form: key "k=" with value "v" would be
// written as "k==v" and read back as key "k" with value "=v". Values may be empty and may hold
// equals signs, since a line is split at its first one.
TEST(INIParser, RejectsBadNamesKeysAndValues) {
  struct Case {
    const char* mSection;
    const char* mKey;
    const char* mValue;
    bqresult mResult;
  } const cases[] = {
      {"s", "k", "v", BQ_OK},
      {"s", "k", "", BQ_OK},
      {"s p", " k ", " v=w ", BQ_OK},
      {"", "k", "v", BQ_ERROR_ILLEGAL_VALUE},
      {"a[b", "k", "v", BQ_ERROR_ILLEGAL_VALUE},
      {"a]b", "k", "v", BQ_ERROR_ILLEGAL_VALUE},
      {"a\rb", "k", "v", BQ_ERROR_ILLEGAL_VALUE},
      {"a\nb", "k", "v", BQ_ERROR_ILLEGAL_VALUE},
      {"s", "", "v", BQ_ERROR_ILLEGAL_VALUE},
      {"s", "k=", "v", BQ_ERROR_ILLEGAL_VALUE},
      {"s", "k\r", "v", BQ_ERROR_ILLEGAL_VALUE},
      {"s", "\nk", "v", BQ_ERROR_ILLEGAL_VALUE},
      {"s", "[k]", "v", BQ_OK},
      {"s", "k", "a\rb", BQ_ERROR_ILLEGAL_VALUE},
      {"s", "k", "a\nb", BQ_ERROR_ILLEGAL_VALUE},
      {nullptr, "k", "v", BQ_ERROR_ILLEGAL_VALUE},
      {"s", nullptr, "v", BQ_ERROR_ILLEGAL_VALUE},
      {"s", "k", nullptr, BQ_ERROR_ILLEGAL_VALUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.mSection ? c.mSection : "(null)") << " / " << (c.mKey ? c.mKey : "(null)"));
    bqINIParser_internal parser;
    EXPECT_EQ(parser.SetValue(c.mSection, c.mKey, c.mValue), c.mResult);
    // A refused call must not leave an empty section behind, so the arguments have to be checked
    // before anything is created.
    if (c.mResult != BQ_OK) {
      EXPECT_EQ(TextOf(parser), "");
    }
  }

  // Every operation that takes a name checks it the same way.
  bqINIParser_internal parser;
  ASSERT_EQ(parser.SetValue("s", "k", "v"), BQ_OK);
  bqCString value;
  char buffer[8];
  // A set callback is needed here because an unset one stops the process. With a bad section name
  // the error is expected whatever the callback would answer.
  auto never = [](const char*, const char*) { return true; };
  for (const char* bad : {"", "a[", "]", "a\nb"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parser.GetValue(bad, "k", value), BQ_ERROR_ILLEGAL_VALUE);
    EXPECT_EQ(parser.GetValueInto(bad, "k", buffer, sizeof(buffer)), BQ_ERROR_ILLEGAL_VALUE);
    EXPECT_EQ(parser.ForEachKey(bad, never), BQ_ERROR_ILLEGAL_VALUE);
    EXPECT_EQ(parser.RemoveValue(bad, "k"), BQ_ERROR_ILLEGAL_VALUE);
    EXPECT_EQ(parser.RemoveSection(bad), BQ_ERROR_ILLEGAL_VALUE);
    // Source and target are each checked, so the bad name is tried once on either side.
    EXPECT_EQ(parser.MoveSection(bad, "t"), BQ_ERROR_ILLEGAL_VALUE);
    EXPECT_EQ(parser.MoveSection("s", bad), BQ_ERROR_ILLEGAL_VALUE);
  }
  for (const char* bad : {"", "k=", "a\rb"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parser.GetValue("s", bad, value), BQ_ERROR_ILLEGAL_VALUE);
    EXPECT_EQ(parser.RemoveValue("s", bad), BQ_ERROR_ILLEGAL_VALUE);
  }
  // One section with one key was held throughout, so a rejected call that changed anything would
  // show here.
  EXPECT_EQ(TextOf(parser), "[s]\nk=v\n\n");
}

// A failed lookup leaves the output string as it was; a successful one replaces its content and
// doesn't append to it.
TEST(INIParser, GetValueReportsMissingSectionsAndKeys) {
  bqINIParser_internal parser;
  ASSERT_EQ(parser.SetValue("s", "k", "v"), BQ_OK);
  bqCString value("untouched");
  EXPECT_EQ(parser.GetValue("t", "k", value), BQ_ERROR_FAILURE);
  EXPECT_EQ(parser.GetValue("s", "x", value), BQ_ERROR_FAILURE);
  EXPECT_TRUE(value.EqualsLiteral("untouched"));
  EXPECT_EQ(parser.GetValue("s", "k", value), BQ_OK);
  EXPECT_TRUE(value.EqualsLiteral("v"));
  ASSERT_EQ(parser.SetValue("s", "k", "w"), BQ_OK);
  EXPECT_EQ(parser.GetValue("s", "k", value), BQ_OK);
  EXPECT_TRUE(value.EqualsLiteral("w"));
}

// The buffer length counts the terminating zero. With length 4, "abc" fits exactly as 3 + 1 bytes,
// while "abcd" is cut to "abc" and reported as a loss of data. With length 1 there is room for the
// terminator alone, so "a" gives an empty string and the same error.
TEST(INIParser, GetValueIntoTruncates) {
  struct Case {
    const char* mValue;
    // Has to stay below 16, the size of the buffer in the loop, because the byte just past this
    // length is read back as well.
    uint32_t mBufferLength;
    bqresult mResult;
    const char* mCopied;
  } const cases[] = {
      {"abcd", 4, BQ_ERROR_LOSS_OF_SIGNIFICANT_DATA, "abc"},
      {"abc", 4, BQ_OK, "abc"},
      {"ab", 4, BQ_OK, "ab"},
      {"", 1, BQ_OK, ""},
      {"a", 1, BQ_ERROR_LOSS_OF_SIGNIFICANT_DATA, ""},
      {"abcdefgh", 2, BQ_ERROR_LOSS_OF_SIGNIFICANT_DATA, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mValue << " into " << c.mBufferLength);
    bqINIParser_internal parser;
    ASSERT_EQ(parser.SetValue("s", "k", c.mValue), BQ_OK);
    char buffer[16];
    // The fill makes two things visible: a missing terminator and a write beyond the stated
    // length.
    memset(buffer, 'X', sizeof(buffer));
    EXPECT_EQ(parser.GetValueInto("s", "k", buffer, c.mBufferLength), c.mResult);
    EXPECT_STREQ(buffer, c.mCopied);
    // Nothing past the buffer length is touched.
    EXPECT_EQ(buffer[c.mBufferLength], 'X');
  }
  bqINIParser_internal parser;
  ASSERT_EQ(parser.SetValue("s", "k", "v"), BQ_OK);
  // Three characters and a terminator fill the array. Neither a failed lookup nor a length of zero
  // may write to it.
  char buffer[4] = "XXX";
  EXPECT_EQ(parser.GetValueInto("s", "x", buffer, sizeof(buffer)), BQ_ERROR_FAILURE);
  EXPECT_EQ(parser.GetValueInto("t", "k", buffer, sizeof(buffer)), BQ_ERROR_FAILURE);
  // The key exists, but zero bytes can't even take the terminator, so the length is refused as an
  // argument.
  EXPECT_EQ(parser.GetValueInto("s", "k", buffer, 0), BQ_ERROR_INVALID_ARG);
  EXPECT_STREQ(buffer, "XXX");
}

// Takes keys out of the middle and the front of a list, then appends, so that the order of those
// left and the place of new ones are both seen.
TEST(INIParser, RemoveValueAndSection) {
  bqINIParser_internal parser;
  EXPECT_FALSE(ParseString(parser, "[s]\na=1\nb=2\nc=3\n[only]\nk=v\n"));

  EXPECT_EQ(parser.RemoveValue("s", "b"), BQ_OK);
  EXPECT_EQ(KeysOf(parser, "s"), (std::vector<std::string>{"a=1", "c=3"}));
  EXPECT_EQ(parser.RemoveValue("s", "a"), BQ_OK);
  EXPECT_EQ(KeysOf(parser, "s"), (std::vector<std::string>{"c=3"}));
  // Removing the same key twice is reported as a failure, with the same code as a section that
  // isn't there.
  EXPECT_EQ(parser.RemoveValue("s", "b"), BQ_ERROR_FAILURE);
  EXPECT_EQ(parser.RemoveValue("none", "a"), BQ_ERROR_FAILURE);
  ASSERT_EQ(parser.SetValue("s", "d", "4"), BQ_OK);
  EXPECT_EQ(KeysOf(parser, "s"), (std::vector<std::string>{"c=3", "d=4"}));

  // The only key of a section takes the section with it.
  EXPECT_EQ(parser.RemoveValue("only", "k"), BQ_OK);
  // Counts calls because ForEachKey gives BQ_OK for an absent section, where GetValue and
  // RemoveSection give BQ_ERROR_FAILURE.
  int calls = 0;
  EXPECT_EQ(parser.ForEachKey("only",
                              [&](const char*, const char*) {
                                ++calls;
                                return true;
                              }),
            BQ_OK);
  EXPECT_EQ(calls, 0);
  bqCString value;
  EXPECT_EQ(parser.GetValue("only", "k", value), BQ_ERROR_FAILURE);
  EXPECT_EQ(SectionsOf(parser), (std::vector<std::string>{"s"}));

  // The section already went away with its last key, so there is nothing left to remove.
  EXPECT_EQ(parser.RemoveSection("only"), BQ_ERROR_FAILURE);
  EXPECT_EQ(parser.RemoveSection("s"), BQ_OK);
  EXPECT_EQ(TextOf(parser), "");
}

// The end of the list is where appends go. After "c" is removed, "e" must follow "b"; an end still
// tied to the removed key would lose it.
TEST(INIParser, RemovingTheLastKeyKeepsAppendsInOrder) {
  bqINIParser_internal parser;
  EXPECT_FALSE(ParseString(parser, "[s]\na=1\nb=2\nc=3\n"));
  EXPECT_EQ(parser.RemoveValue("s", "c"), BQ_OK);
  ASSERT_EQ(parser.SetValue("s", "e", "5"), BQ_OK);
  ASSERT_EQ(parser.SetValue("s", "a", "9"), BQ_OK);  // an update keeps its place
  EXPECT_EQ(KeysOf(parser, "s"), (std::vector<std::string>{"a=9", "b=2", "e=5"}));
  bqCString value;
  EXPECT_EQ(parser.GetValue("s", "c", value), BQ_ERROR_FAILURE);
  ASSERT_EQ(parser.GetValue("s", "e", value), BQ_OK);
  EXPECT_TRUE(value.EqualsCharsZ("5"));

  // Moving a section keeps its keys findable.
  ASSERT_EQ(parser.MoveSection("s", "t"), BQ_OK);
  ASSERT_EQ(parser.GetValue("t", "b", value), BQ_OK);
  EXPECT_TRUE(value.EqualsCharsZ("2"));
}

// Adding a key has to find out whether it exists. If that meant walking the list, 100000 keys
// would take about 100000 * 100000 / 2 = 5 billion steps, so this test would become very slow.
TEST(INIParser, ManyKeysOfOneSectionKeepTheirOrderAndLastValue) {
  std::string text = "[big]\n";
  for (int i = 0; i < 100000; ++i) {
    text += "key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  }
  // Repeats an early key after all the others: the count must stay at 100000 and the new value
  // must sit at index 7.
  text += "key7=again\n";
  bqINIParser_internal parser;
  EXPECT_FALSE(ParseString(parser, text));
  bqCString value;
  ASSERT_EQ(parser.GetValue("big", "key99999", value), BQ_OK);
  EXPECT_TRUE(value.EqualsCharsZ("99999"));
  ASSERT_EQ(parser.GetValue("big", "key7", value), BQ_OK);
  EXPECT_TRUE(value.EqualsCharsZ("again"));
  const std::vector<std::string> keys = KeysOf(parser, "big");
  ASSERT_EQ(keys.size(), 100000u);
  EXPECT_EQ(keys[0], "key0=0");
  EXPECT_EQ(keys[7], "key7=again");
  EXPECT_EQ(keys.back(), "key99999=99999");
}

// A move only renames: the keys keep their order under the new name and the old name is gone.
TEST(INIParser, MoveSection) {
  bqINIParser_internal parser;
  EXPECT_FALSE(ParseString(parser, "[a]\nx=1\ny=2\n[b]\nz=3\n"));
  const std::string before = TextOf(parser);

  // A target that is already held is refused, so two sections are never merged. Moving a section
  // onto itself falls under the same rule. An absent source gives a different code.
  EXPECT_EQ(parser.MoveSection("a", "b"), BQ_ERROR_ILLEGAL_VALUE);
  EXPECT_EQ(parser.MoveSection("a", "a"), BQ_ERROR_ILLEGAL_VALUE);
  EXPECT_EQ(parser.MoveSection("missing", "c"), BQ_ERROR_FAILURE);
  // The whole text is compared, so a refused move may not disturb the other section either.
  EXPECT_EQ(TextOf(parser), before);

  EXPECT_EQ(parser.MoveSection("a", "c"), BQ_OK);
  EXPECT_EQ(KeysOf(parser, "c"), (std::vector<std::string>{"x=1", "y=2"}));
  EXPECT_TRUE(KeysOf(parser, "a").empty());
  bqCString value;
  EXPECT_EQ(parser.GetValue("a", "x", value), BQ_ERROR_FAILURE);
  EXPECT_EQ(parser.GetValue("b", "z", value), BQ_OK);
  // The moved list stays usable under its new name.
  EXPECT_EQ(parser.SetValue("c", "w", "4"), BQ_OK);
  EXPECT_EQ(KeysOf(parser, "c"), (std::vector<std::string>{"x=1", "y=2", "w=4"}));
}

// Stopping early is a normal end and returns BQ_OK.
TEST(INIParser, EnumerationStopsWhenTheCallbackSaysSo) {
  bqINIParser_internal parser;
  EXPECT_FALSE(ParseString(parser, "[a]\nx=1\ny=2\nz=3\n[b]\nk=v\n[c]\nk=v\n"));
  int sections = 0;
  // The first call compares 1 < 2 and goes on, the second compares 2 < 2 and stops, so "b" or "c"
  // may be among those seen but not all three.
  EXPECT_EQ(parser.ForEachSection([&](const char*) { return ++sections < 2; }), BQ_OK);
  EXPECT_EQ(sections, 2);
  std::vector<std::string> keys;
  EXPECT_EQ(parser.ForEachKey("a",
                              [&](const char* aKey, const char*) {
                                keys.emplace_back(aKey);
                                // The key is stored before the test, so the one that stops the
                                // walk is still in the list: "x" and "y", but not "z".
                                return keys.size() < 2;
                              }),
            BQ_OK);
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "y"}));
}

// Passing no callback is a caller's mistake that ends the process and gives no error code. The
// pattern is a regular expression matched against the child's error output, hence the escaped
// parentheses.
TEST(INIParserDeathTest, UnsetCallbackStops) {
  bqINIParser_internal parser;
  ASSERT_EQ(parser.SetValue("s", "k", "v"), BQ_OK);
  EXPECT_DEATH((void)parser.ForEachSection(nullptr), "HLV_RELEASE_ASSERT\\(aCallback\\)");
  EXPECT_DEATH((void)parser.ForEachKey("s", nullptr), "HLV_RELEASE_ASSERT\\(aCallback\\)");
}

TEST(INIParser, GoldenRoundTrip) {
  bqINIParser_internal parser;
  // Starts as false, since this input is expected to contain lines that are rejected.
  bool hadErrors = false;
  const std::u16string path = WidePath(DataPath("roundtrip.ini"));
  ASSERT_EQ(parser.ParseFile(path.c_str(), &hadErrors), BQ_OK);
  EXPECT_TRUE(hadErrors);
  const std::string text = TextOf(parser);
  EXPECT_EQ(text, ReadHostFile(DataPath("roundtrip.golden")));

  // The text form reads back to itself, cleanly.
  bqINIParser_internal again;
  // Whatever WriteText produces must parse without a single error, even though the file it came
  // from had some. The second comparison also needs both parsers to list their sections in the
  // same order.
  EXPECT_FALSE(ParseString(again, text));
  EXPECT_EQ(TextOf(again), text);
}

// The two files hold the same text in different encodings. The parser stores UTF-8 for both, which
// the equal text forms show.
TEST(INIParser, Utf16FileParsesLikeUtf8) {
  bqINIParser_internal fromUtf8;
  bqINIParser_internal fromUtf16;
  bool hadErrors = true;
  const std::u16string utf8Path = WidePath(DataPath("utf8.ini"));
  const std::u16string utf16Path = WidePath(DataPath("utf16le.ini"));
  ASSERT_EQ(fromUtf8.ParseFile(utf8Path.c_str(), &hadErrors), BQ_OK);
  EXPECT_FALSE(hadErrors);
  // Set back to true, or the second parse could leave the flag alone and still pass.
  hadErrors = true;
  ASSERT_EQ(fromUtf16.ParseFile(utf16Path.c_str(), &hadErrors), BQ_OK);
  EXPECT_FALSE(hadErrors);
  EXPECT_EQ(TextOf(fromUtf16), TextOf(fromUtf8));
  bqCString value;
  EXPECT_EQ(fromUtf16.GetValue("Strings", "Emoji", value), BQ_OK);
  // The first four bytes are a single character beyond the 16-bit range. UTF-16 needs a surrogate
  // pair for it, and the pair has to be joined into one UTF-8 sequence.
  EXPECT_TRUE(value.EqualsLiteral("\xF0\x9F\x98\x80 ok"));

  // The same units at an odd address, and an odd trailing byte, which is not a unit.
  const std::string wide = ReadHostFile(DataPath("utf16le.ini"));
  // The space in front pushes the text one byte off its alignment. The view starts after it,
  // because the mark must come first, and its length takes in the "Z" as half a unit.
  std::string shifted = " " + wide + "Z";
  SubstringView<char> view(shifted.data() + 1, wide.size() + 1);
  bqINIParser_internal unaligned;
  EXPECT_EQ(unaligned.ParseText(view, &hadErrors), BQ_OK);
  EXPECT_FALSE(hadErrors);
  EXPECT_EQ(TextOf(unaligned), TextOf(fromUtf8));

  // A lone mark is an empty text; a mark cut in half is not a mark.
  bqINIParser_internal tiny;
  EXPECT_FALSE(ParseString(tiny, std::string("\xFF\xFE", 2)));
  // The single byte counts as ordinary line text. It has no equals sign, so the flag is raised and
  // nothing is stored.
  EXPECT_TRUE(ParseString(tiny, std::string("\xFF", 1)));
  EXPECT_EQ(TextOf(tiny), "");
}

// Gives each test a new directory with one file name in it, and no injected faults left over from
// an earlier test.
class INIParserFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    winpal::ClearInjectedFaults();
    const char* tmp = getenv("TMPDIR");
    // mkdtemp replaces the six X characters in place, which is why it gets the string's writable
    // data and why the string holds the real path afterwards. An empty TMPDIR counts as unset.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ini-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    mDir = pattern;
  }
  void TearDown() override {
    // A test that stops halfway may leave a fault waiting, which would otherwise hit a later test.
    winpal::ClearInjectedFaults();
    unlink(File().c_str());
    // Removes a directory only when it is empty, so the file goes first; other files a test
    // creates must be removed by that test.
    rmdir(mDir.c_str());
  }
  std::string File() const { return mDir + "/profiles.ini"; }
  std::u16string WideFile() const { return WidePath(File()); }

  std::string mDir;
};

// The section "kept" stands for earlier contents. Each failed read must leave it alone and add
// nothing to it.
TEST_F(INIParserFiles, ReadFailuresLeaveTheParserAlone) {
  bqINIParser_internal parser;
  ASSERT_EQ(parser.SetValue("kept", "k", "v"), BQ_OK);
  bool hadErrors = true;
  EXPECT_EQ(parser.ParseFile(WideFile().c_str(), &hadErrors), BQ_ERROR_FILE_NOT_FOUND);
  const std::u16string inMissingDir = WidePath(mDir + "/no/such.ini");
  EXPECT_EQ(parser.ParseFile(inMissingDir.c_str(), &hadErrors), BQ_ERROR_FILE_NOT_FOUND);

  // The temporary stream is destroyed at the end of the statement, so the text is on disk before
  // the parser opens the file.
  std::ofstream(File(), std::ios::binary) << "[new]\nk=v\n";
  // Here the file opens and the failure comes while reading, which tests that no partial content
  // is taken over.
  winpal::InjectFault("ReadFile", ERROR_ACCESS_DENIED);
  EXPECT_EQ(parser.ParseFile(WideFile().c_str(), &hadErrors), BQ_ERROR_FILE_ACCESS_DENIED);
  winpal::InjectFault("CreateFileW", ERROR_SHARING_VIOLATION);
  EXPECT_EQ(parser.ParseFile(WideFile().c_str(), &hadErrors), BQ_ERROR_FILE_IS_LOCKED);
  EXPECT_EQ(TextOf(parser), "[kept]\nk=v\n\n");

  // No fault is cleared before this call, so each injected one has to be used up by the call it
  // struck.
  EXPECT_EQ(parser.ParseFile(WideFile().c_str(), &hadErrors), BQ_OK);
  EXPECT_FALSE(hadErrors);
  // The file's section is added beside "kept" and doesn't replace it.
  EXPECT_EQ(SectionsOf(parser).size(), 2u);
}

TEST_F(INIParserFiles, WriteFileReplacesTheFile) {
  // The old content is far longer than the 44 bytes that replace it, so a write that didn't cut
  // the file would leave a tail of x characters.
  std::ofstream(File(), std::ios::binary) << std::string(4096, 'x');
  bqINIParser_internal parser;
  ASSERT_EQ(parser.SetValue("General", "Version", "2"), BQ_OK);
  ASSERT_EQ(parser.SetValue("General", "StartWithLastProfile", "1"), BQ_OK);
  EXPECT_EQ(parser.WriteFile(WideFile().c_str()), BQ_OK);
  EXPECT_EQ(ReadHostFile(File()), "[General]\nVersion=2\nStartWithLastProfile=1\n\n");

  bqINIParser_internal reread;
  EXPECT_EQ(reread.ParseFile(WideFile().c_str()), BQ_OK);
  EXPECT_EQ(TextOf(reread), TextOf(parser));

  bqINIParser_internal empty;
  // With nothing to write, the file is emptied; it is neither left with its old content nor
  // removed.
  EXPECT_EQ(empty.WriteFile(WideFile().c_str()), BQ_OK);
  EXPECT_EQ(ReadHostFile(File()), "");
}

// A write that fails at any step keeps the old file as it was, reports the real error and leaves
// no temporary file behind.
TEST_F(INIParserFiles, WriteFailuresKeepTheOldFile) {
  bqINIParser_internal parser;
  ASSERT_EQ(parser.SetValue("s", "k", "new"), BQ_OK);
  const std::u16string inMissingDir = WidePath(mDir + "/no/such.ini");
  EXPECT_EQ(parser.WriteFile(inMissingDir.c_str()), BQ_ERROR_FILE_NOT_FOUND);

  // Names the Windows call to fail, the system error it reports, and the result WriteFile has to
  // return for it. The rows go through the steps of one write: create, write, flush, replace.
  struct Row {
    const char* mFunction;
    DWORD mError;
    bqresult mResult;
  };
  const Row kRows[] = {
      {"CreateFileW", ERROR_ACCESS_DENIED, BQ_ERROR_FILE_ACCESS_DENIED},
      {"WriteFile", ERROR_DISK_FULL, BQ_ERROR_FILE_NO_DEVICE_SPACE},
      {"FlushFileBuffers", ERROR_IO_DEVICE, BQ_ERROR_FILE_DEVICE_FAILURE},
      {"MoveFileExW", ERROR_ACCESS_DENIED, BQ_ERROR_FILE_ACCESS_DENIED},
  };
  const std::string old = "[s]\nk=old\n\n";
  for (const Row& row : kRows) {
    // The old text is written anew for each row, so one row's result can't carry over into the
    // next.
    std::ofstream(File(), std::ios::binary) << old;
    winpal::InjectFault(row.mFunction, row.mError);
    EXPECT_EQ(parser.WriteFile(WideFile().c_str()), row.mResult) << row.mFunction;
    EXPECT_EQ(ReadHostFile(File()), old) << row.mFunction;
    // Any other name in the directory would be a temporary file that the failed write didn't
    // delete.
    for (const auto& entry : std::filesystem::directory_iterator(mDir)) {
      EXPECT_EQ(entry.path().filename().string(), "profiles.ini") << row.mFunction;
    }
    // A fault that its row never reached would otherwise strike the next row.
    winpal::ClearInjectedFaults();
  }
  // The new text is written and flushed before it replaces the old file.
  winpal::StartRecordingCalls();
  EXPECT_EQ(parser.WriteFile(WideFile().c_str()), BQ_OK);
  std::vector<std::string> order;
  for (const std::string& call : winpal::StopRecordingCalls()) {
    // Keeps only the four calls of interest and merges repeats in a row, so text that goes out in
    // several WriteFile calls still counts as one step.
    if ((call == "CreateFileW" || call == "WriteFile" || call == "FlushFileBuffers" ||
         call == "MoveFileExW") &&
        (order.empty() || order.back() != call)) {
      order.push_back(call);
    }
  }
  // The flush must precede the move: otherwise a crash could leave the final name on a file whose
  // data never reached the disk.
  EXPECT_EQ(order, (std::vector<std::string>{"CreateFileW", "WriteFile", "FlushFileBuffers",
                                             "MoveFileExW"}));
  EXPECT_EQ(ReadHostFile(File()), "[s]\nk=new\n\n");
}

// A writer killed at any point leaves the old file or the new one, never a cut one.
TEST_F(INIParserFiles, KilledWriterLeavesAWholeFile) {
  bqINIParser_internal big;
  // 20000 keys make a text of about 289 KB, which gives the kill a fair chance to land in the
  // middle of a write.
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(big.SetValue("Section", ("key" + std::to_string(i)).c_str(), "value"), BQ_OK);
  }
  bqCString bigText;
  ASSERT_EQ(big.WriteText(bigText), BQ_OK);
  const std::string small = "[Section]\nkey=small\n\n";
  std::ofstream(File(), std::ios::binary) << small;
  for (int round = 0; round < 15; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child rewrites the file until it is killed. It leaves through _exit on failure, so that
    // the exit handlers and stream buffers inherited from the test process don't run a second
    // time.
    if (pid == 0) {
      for (;;) {
        if (BQ_FAILED(big.WriteFile(WideFile().c_str()))) _exit(1);
      }
    }
    // The delay grows from 1000 to 13600 microseconds over the 15 rounds, so the kills hit
    // different points of the write.
    usleep(useconds_t(1000 + round * 900));
    kill(pid, SIGKILL);
    // Waiting comes before reading: once the child has been reaped, it can't replace the file
    // during the check.
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    const std::string now = ReadHostFile(File());
    // Both texts are accepted in each round, since a round starts from whatever the one before it
    // left.
    EXPECT_TRUE(now == small || now == std::string(bigText.get(), bigText.Length()))
        << "round " << round << ": " << now.size() << " bytes";
  }
  // What the killed writers left beside the file is theirs; remove it for the scratch check.
  for (const auto& entry : std::filesystem::directory_iterator(mDir)) {
    if (entry.path().filename() != "profiles.ini") std::filesystem::remove(entry.path());
  }
}

}  // namespace
