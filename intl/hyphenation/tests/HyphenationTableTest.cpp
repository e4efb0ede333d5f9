/*
 * Checks the hyphenation compiler, the table validator and the lookup together. Pattern text goes
 * through Compile into table bytes, which are then read through HyphenationTable, given to
 * ValidateHyphenationTable or walked by Hyphenate, which writes the breaks into the word as
 * dashes. LevelBuilder is also driven directly, where single states can be examined before they
 * are packed. Two tests read an English dictionary from the system and fail when it is missing.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "intl/hyphenation/HyphenationCompiler.h"
#include "intl/hyphenation/HyphenationTable.h"
#include "intl/hyphenation/tests/TextbookHyphenator.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"

namespace halvane::hyphenation {
namespace {

// The compiler logs its warnings; the dictionary manager observes memory pressure.
class LoggingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    LogModuleManager::Init(0, nullptr);
  }
};
// Registered during static initialisation, before the tests run; googletest owns the object from
// then on, so nothing here deletes it.
const auto* gEnvironment = ::testing::AddGlobalTestEnvironment(new LoggingEnvironment());

const char kEnglishPatterns[] = "/usr/share/hyphen/hyph_en_US.dic";

// Failure comes back as an empty vector, which a compiled table with its header cannot be, so the
// tests read empty() as a refusal.
std::vector<uint8_t> Compile(const std::string& aText, CompileMessages* aMessages = nullptr,
                             bool aCompress = false) {
  std::optional<std::vector<uint8_t>> table = CompileBuffer(
      reinterpret_cast<const uint8_t*>(aText.data()), aText.size(), aCompress, aMessages);
  return table ? *table : std::vector<uint8_t>();
}

// The word with "-" after every byte whose value is odd.
std::string Hyphenate(const std::vector<uint8_t>& aTable, const std::string& aWord) {
  // Three spare bytes and a nonzero filler let the second loop notice a lookup that leaves bytes
  // past the word uncleared.
  std::vector<uint8_t> values(aWord.size() + 3, 0xAA);
  // The lookup returns the number of odd values, or -1 on failure, which can never equal the count
  // made below.
  int32_t count =
      FindHyphenValuesChecked(aTable.data(), aTable.size(), aWord.data(), uint32_t(aWord.size()),
                              values.data(), uint32_t(values.size()));
  std::string out;
  int32_t odd = 0;
  for (size_t i = 0; i < aWord.size(); ++i) {
    out.push_back(aWord[i]);
    if (values[i] & 1) {
      out.push_back('-');
      ++odd;
    }
  }
  for (size_t i = aWord.size(); i < values.size(); ++i) {
    EXPECT_EQ(values[i], 0) << "values past the word are cleared";
  }
  EXPECT_EQ(count, odd) << aWord;
  return out;
}

bool HasMessage(const CompileMessages& aMessages, const std::string& aText) {
  for (const std::string& message : aMessages) {
    if (message == aText) return true;
  }
  return false;
}

TEST(HyphenCompilerTest, StatesMatchStringsAndReplacements) {
  LevelBuilder level;
  ASSERT_TRUE(level.AddPattern("a1bc", nullptr));
  ASSERT_EQ(level.mTexts.size(), 4u);
  EXPECT_EQ(level.mTexts[1], "abc");
  EXPECT_EQ(level.mTexts[2], "ab");
  EXPECT_EQ(level.mTexts[3], "a");
  // The digits around the letters of a1bc are 0, 1, 0, 0; leading zeros are dropped, which leaves
  // "100". In the same way .ab3c gives 0, 0, 0, 3, 0 and so "30".
  EXPECT_EQ(level.mStates[1].mMatchString, std::optional<std::string>("100"));
  EXPECT_EQ(level.mStates[0].mTransitions.at('a'), 3);

  ASSERT_TRUE(level.AddPattern(".ab3c", nullptr));
  EXPECT_EQ(level.mStates[level.StateNumberFor(".abc")].mMatchString,
            std::optional<std::string>("30"));

  ASSERT_TRUE(level.AddPattern("xyz", nullptr));
  EXPECT_FALSE(level.mStates[level.StateNumberFor("xyz")].mMatchString);
  CompileMessages messages;
  ASSERT_TRUE(level.AddPattern("xyz", &messages));
  EXPECT_TRUE(messages.empty()) << "an all-zero pattern is no duplicate";
  ASSERT_TRUE(level.AddPattern("a2bc", &messages));
  EXPECT_TRUE(HasMessage(messages, "duplicate pattern \"a2bc\" discarded"));
  EXPECT_EQ(level.mStates[1].mMatchString, std::optional<std::string>("100")) << "first wins";

  ASSERT_TRUE(level.AddPattern("ab/xyz", nullptr));
  const BuilderState& plain = level.mStates[level.StateNumberFor("ab")];
  EXPECT_EQ(plain.mReplacementString, std::optional<std::string>("xyz"));
  EXPECT_EQ(plain.mReplacementIndex, 0);
  EXPECT_EQ(plain.mReplacementCut, 0);
  // The literal is split because the b would otherwise be read as another hex digit of the escape.
  // The pattern counts characters from 1, the state bytes from 0: index 2 becomes 1, and a cut of
  // one character becomes 2 bytes.
  ASSERT_TRUE(
      level.AddPattern("a\xC3\xA4"
                       "b/x,2,1",
                       nullptr));
  const BuilderState& umlaut =
      level.mStates[level.StateNumberFor("a\xC3\xA4"
                                         "b")];
  EXPECT_EQ(umlaut.mReplacementIndex, 1);
  EXPECT_EQ(umlaut.mReplacementCut, 2);
}

TEST(HyphenCompilerTest, WarningsForSingleLines) {
  CompileMessages messages;
  // Of the six lines after the charset, just a1b passes without a message, hence five. The digits
  // are not part of the text compared for duplicates, so a3b collides with a1b.
  std::vector<uint8_t> table =
      Compile("UTF-8\nab12c\nFROBNICATE 3\nBOGUS\na1b\na3b\nAb1\n", &messages);
  EXPECT_FALSE(table.empty()) << "the rest of the file compiles";
  EXPECT_TRUE(HasMessage(messages, "invalid pattern \"ab12c\": consecutive digits"));
  EXPECT_TRUE(HasMessage(messages, "unknown keyword: FROBNICATE 3"));
  EXPECT_TRUE(HasMessage(messages, "unknown keyword: BOGUS"));
  EXPECT_TRUE(HasMessage(messages, "duplicate pattern \"a3b\" discarded"));
  EXPECT_TRUE(HasMessage(messages, "unknown keyword: Ab1")) << "a capital starts a keyword";
  EXPECT_EQ(messages.size(), 5u);
}

TEST(HyphenCompilerTest, InputTheFormatCannotHoldIsRefused) {
  // Some rows sit at a limit: a leading 1 before 255 letters makes 256 digits with no leading zero
  // to drop, one more than a byte can count, and "ab/x,2,4" cuts four characters from a two-letter
  // text.
  struct Row {
    const char* name;
    std::string text;
  } rows[] = {
      {"not UTF-8 declared", "ISO8859-1\nab\n"},
      {"a string of 256 bytes", "UTF-8\n1" + std::string(255, 'a') + "\n"},
      {"empty replacement index", "UTF-8\nab/x,,1\n"},
      {"non-numeric replacement index", "UTF-8\nab/x,one\n"},
      {"non-numeric cut", "UTF-8\nab/x,1,z\n"},
      {"replacement beyond the text", "UTF-8\nab/x,2,4\n"},
      {"index beyond a signed byte", "UTF-8\n" + std::string(200, 'a') + "/x,150,1\n"},
      {"replacement with empty text", "UTF-8\n1/x\n"},
      {"minimum beyond a byte", "UTF-8\nLEFTHYPHENMIN 300\n"},
      {"a line that is not UTF-8",
       "UTF-8\na\xFF"
       "b\n"},
  };
  for (const Row& row : rows) {
    CompileMessages messages;
    EXPECT_TRUE(Compile(row.text, &messages).empty()) << row.name;
    EXPECT_FALSE(messages.empty()) << row.name << ": a reason is logged";
  }
  // Many distinct long strings push the string data past 16-bit offsets.
  std::string many = "UTF-8\n";
  // 300 strings of 241 digits make 72,300 bytes, more than the 65,535 that a 16-bit offset can
  // reach, while each one stays below the 256 refused above.
  for (int i = 0; i < 300; ++i) {
    std::string word(240, 'a');
    // Writes i in base 20 into the first three letters, lowest digit first: 25 gives "gcb".
    // Without this the words would share one text, and all but the first would be dropped as
    // duplicates.
    for (int k = 0, v = i; k < 3; ++k, v /= 20) word[k] = char('b' + v % 20);
    // Place and value of this digit keep the match strings distinct: i = 0 puts a 2 at index 5, i
    // = 230 puts a 3 there.
    word.insert(size_t(5 + i % 230), std::string(1, char('2' + i / 230)));
    many += "1" + word + "\n";  // distinct match strings of about 240 digits each
  }
  CompileMessages messages;
  EXPECT_TRUE(Compile(many, &messages).empty());
  EXPECT_TRUE(HasMessage(messages, "hyphenation string data beyond 16-bit offsets"));
}

TEST(HyphenCompilerTest, TableLayoutAndDeterminism) {
  std::vector<uint8_t> table = Compile("UTF-8\nLEFTHYPHENMIN 2\nab1c\n");
  ASSERT_TRUE(ValidateHyphenationTable(table.data(), table.size()));
  HyphenationTable view(table.data(), table.size());
  ASSERT_EQ(view.LevelCount(), 2u) << "a default first level is put in front";
  std::optional<TableLevel> first = view.Level(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Read16(8), 0) << "the no-hyphen string sits at offset 0";
  EXPECT_EQ(first->Read16(10), 4);
  const uint8_t* items;
  uint32_t length;
  // The explicit length below keeps the embedded zeros. Apostrophe, en dash, right quote and
  // hyphen take 1 + 3 + 3 + 1 bytes, and the three separators bring the total to 11.
  ASSERT_TRUE(first->StringAt(0, &items, &length));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(items), length),
            std::string("'\0\xE2\x80\x93\0\xE2\x80\x99\0-", 11));
  EXPECT_EQ(first->Byte(12), 2);
  EXPECT_EQ(first->Byte(14), 2) << "compound minimum from the left minimum";
  EXPECT_EQ(first->Byte(15), 3) << "no right minimum: 3";
  for (uint32_t i = 0; i < view.LevelCount(); ++i) {
    EXPECT_EQ(uint32_t(view.Level(i)->Length()) % 4, 0u);
  }

  std::optional<std::vector<uint8_t>> a = CompileFile(kEnglishPatterns, false);
  std::optional<std::vector<uint8_t>> b = CompileFile(kEnglishPatterns, false);
  ASSERT_TRUE(a && b) << "hyphen-en-us is not installed";
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(ValidateHyphenationTable(a->data(), a->size()));
  std::optional<std::vector<uint8_t>> compressed = CompileFile(kEnglishPatterns, true);
  ASSERT_TRUE(compressed);
  EXPECT_LT(compressed->size(), a->size());
  EXPECT_TRUE(ValidateHyphenationTable(compressed->data(), compressed->size()));
  EXPECT_FALSE(CompileFile("/nonexistent/hyph_xx.dic", false));
}

TEST(HyphenCompilerTest, CompressionMergesEqualStatesRepeatedly) {
  LevelBuilder level;
  ASSERT_TRUE(level.AddPattern("xa1", nullptr));
  ASSERT_TRUE(level.AddPattern("ya1", nullptr));
  // Neither "a" nor any other proper suffix of the two texts is a state, so both leaves get the
  // same fallback. Merging then takes five states down to three.
  level.AssignFallbacks();
  const size_t before = level.mStates.size();  // 0, xa, x, ya, y
  level.MergeDuplicateStates();
  // The leaves xa and ya merge; then x and y lead to the same state and merge too.
  EXPECT_EQ(level.mStates.size(), before - 2);
}

TEST(HyphenLookupTest, EnglishWordsAsThePatternsSay) {
  std::optional<std::vector<uint8_t>> table = CompileFile(kEnglishPatterns, false);
  ASSERT_TRUE(table) << "hyphen-en-us is not installed";
  // Walks the same dictionary without the compiled table. The comparison uses the low bit alone,
  // because parity is what decides a break.
  TextbookHyphenator reference(kEnglishPatterns);
  for (const char* word : {"hyphenation", "computer", "algorithm", "table", "dictionary", "pattern",
                           "internationalization", "bidirectional", "segmentation", "a", "ab",
                           "supercalifragilisticexpialidocious", "recognize"}) {
    std::vector<uint8_t> values(strlen(word));
    ASSERT_GE(FindHyphenValuesChecked(table->data(), table->size(), word, uint32_t(strlen(word)),
                                      values.data(), uint32_t(values.size())),
              0);
    std::vector<uint8_t> expected = reference.Values(word);
    for (size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(values[i] & 1, expected[i] & 1) << word << " at " << i;
    }
  }
  EXPECT_EQ(Hyphenate(*table, "hyphenation"), "hy-phen-ation");
  EXPECT_EQ(Hyphenate(*table, "computer"), "com-puter");
}

TEST(HyphenLookupTest, MinimumsDigitsLigaturesAndNoHyphen) {
  // Every position may break: shows exactly where the minimums allow it.
  std::vector<uint8_t> table = Compile("UTF-8\nLEFTHYPHENMIN 2\nRIGHTHYPHENMIN 2\n1a1\n1b1\n1c1\n");
  // A break needs two letters before it and two after it: abab has one such place, aba has none.
  EXPECT_EQ(Hyphenate(table, "abab"), "ab-ab") << "lh + rh letters: one break after lh";
  EXPECT_EQ(Hyphenate(table, "aba"), "aba");
  EXPECT_EQ(Hyphenate(table, "1abab"), "1ab-ab") << "a leading digit does not count";
  // U+FB03 (ffi) counts three characters for the left minimum; its own values are cleared.
  std::vector<uint8_t> three = Compile("UTF-8\nLEFTHYPHENMIN 3\nRIGHTHYPHENMIN 2\n1a1\n1b1\n1c1\n");
  EXPECT_EQ(Hyphenate(three,
                      "\xEF\xAC\x83"
                      "abc"),
            "\xEF\xAC\x83"
            "a-bc");
  // Here the accented letter, a and b make up the three characters, which leaves just c, one short
  // of the right minimum of 2.
  EXPECT_EQ(Hyphenate(three,
                      "\xC3\xA9"
                      "abc"),
            "\xC3\xA9"
            "abc")
      << "one character only";
  EXPECT_EQ(Hyphenate(table,
                      "\xC3\xA9"
                      "abc"),
            "\xC3\xA9"
            "a-bc")
      << "a two-byte letter counts once and its inner value is cleared";

  std::vector<uint8_t> dash = Compile("UTF-8\nLEFTHYPHENMIN 1\nRIGHTHYPHENMIN 1\n1a1\n1b1\n");
  // The middle dash of the result is the one from the input; the other two mark the breaks after
  // each a.
  EXPECT_EQ(Hyphenate(dash, "ab-ab"), "a-b-a-b") << "no break beside the hyphen";

  std::vector<uint8_t> values(4);
  EXPECT_EQ(FindHyphenValuesChecked(table.data(), table.size(), "abab", 4, values.data(), 3), -1);
  EXPECT_EQ(FindHyphenValuesChecked(table.data(), table.size(), "a\xFF", 2, values.data(), 4), -1);
}

// A level with three states whose fallbacks form a cycle and whose start state has no
// transitions for the input: the walk would never end.
std::vector<uint8_t> CyclicTable() {
  std::vector<uint8_t> t = {'H', 'y', 'f', '0', 1, 0, 0, 0, 12, 0, 0, 0};
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) t.push_back(uint8_t(v >> (8 * i)));
  };
  put32(16);
  // This offset points just past the states: a 16-byte level header, two states of 12 bytes with
  // one transition each, and one of 8 bytes with none.
  put32(16 + 12 + 12 + 8);
  t.insert(t.end(), {0xFF, 0xFF, 0, 0, 1, 1, 1, 1});
  // state 0: fallback none, transition 'a' -> 12
  put32(0xFFFFFF);
  // A transition packs its target into three bytes and the letter into the fourth: 12, 0, 0, 'a'
  // leads to the state at byte 12, right after this one.
  t.insert(t.end(), {0xFF, 0xFF, 1, 0, 12, 0, 0, 'a'});
  // state 12: fallback 24, transition 'b' -> 24
  put32(24);
  t.insert(t.end(), {0xFF, 0xFF, 1, 0, 24, 0, 0, 'b'});
  // state 24: fallback 12 (a longer text): a cycle
  put32(12);
  t.insert(t.end(), {0xFF, 0xFF, 0, 0});
  return t;
}

TEST(HyphenValidationTest, DamagedTablesAreRefused) {
  std::vector<uint8_t> good = Compile("UTF-8\na1b\n");
  // The undamaged table has to pass first, or the refusals below would prove nothing about the
  // damage.
  ASSERT_TRUE(ValidateHyphenationTable(good.data(), good.size()));
  struct Row {
    const char* name;
    std::vector<uint8_t> table;
  } rows[] = {
      {"empty", {}},
      {"short", {'H', 'y', 'f', '0'}},
      {"bad magic",
       [&] {
         auto t = good;
         t[3] = '1';
         return t;
       }()},
      {"zero levels",
       [&] {
         auto t = good;
         t[4] = 0;
         return t;
       }()},
      {"too many levels",
       [&] {
         auto t = good;
         t[5] = 1;
         return t;
       }()},
      {"truncated",
       [&] {
         auto t = good;
         t.resize(t.size() - 20);
         return t;
       }()},
      {"level offset outside",
       [&] {
         auto t = good;
         t[9] = 0x7F;
         return t;
       }()},
      {"levels out of order",
       [&] {
         auto t = good;
         // Exchanging the low two bytes of both level offsets swaps them completely, since this
         // table is far smaller than 65,536 bytes.
         std::swap(t[8], t[12]);
         std::swap(t[9], t[13]);
         return t;
       }()},
      {"state base below 16",
       [&] {
         auto t = good;
         // With two levels the file header takes 8 + 2 * 4 = 16 bytes, so byte 16 opens the first
         // level. A base of 8 would place the states inside that level's own 16-byte header.
         t[16] = 8;
         return t;
       }()},
      {"fallbacks in a cycle", CyclicTable()},
  };
  for (const Row& row : rows) {
    EXPECT_FALSE(ValidateHyphenationTable(row.table.data(), row.table.size())) << row.name;
  }
}

TEST(HyphenValidationTest, LoadedTableMapsAValidFile) {
  std::vector<uint8_t> good = Compile("UTF-8\na1b\n");
  // mkstemp writes the chosen name over the X's, so the path has to be a writable array.
  char path[] = "/tmp/hyph_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, good.data(), good.size()), ssize_t(good.size()));
  close(fd);
  std::unique_ptr<LoadedTable> loaded(LoadedTable::Load(path));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(std::vector<uint8_t>(loaded->Data(), loaded->Data() + loaded->Length()), good);
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next load. It starts with the right magic, so the refusal has to come from a later check.
  std::ofstream(path, std::ios::trunc) << "Hyf0 but not a table";
  EXPECT_FALSE(LoadedTable::Load(path));
  unlink(path);
  EXPECT_FALSE(LoadedTable::Load(path));
}

}  // namespace
}  // namespace halvane::hyphenation
