/*
 * Checks BidiText against two Unicode conformance data files and a handful of hand-written cases.
 * The two file-driven tests parse rows into a text, a requested paragraph level, expected levels
 * and an expected visual order, then pass them to CheckParagraph. That helper analyses the text,
 * rebuilds the order from the visual runs through VisualOrder, and then compares levels through
 * the logical runs. The remaining tests pin down run boundaries, paragraph levels, first-strong
 * detection and the reordering of a plain level list, without any data file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <span>
#include <string>
#include <vector>

#include "intl/bidi/BidiText.h"

namespace halvane::intl {
namespace {

// Empty items between adjacent separators are kept, but a separator at the very end adds nothing:
// "a;;b" gives three items, "a;" gives one and an empty string gives none. Callers that convert
// items to numbers therefore have to skip the empty ones.
std::vector<std::string> Split(const std::string& aText, char aSeparator) {
  std::vector<std::string> out;
  std::stringstream stream(aText);
  for (std::string item; std::getline(stream, item, aSeparator);) out.push_back(item);
  return out;
}

void AppendCodePoint(std::u16string& aText, uint32_t aCh) {
  if (aCh > 0xFFFF) {
    // 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 offset in the same addition. For
    // U+1F600 the shift gives 0x7D, so the lead unit is 0xD83D, and the low ten bits 0x200 give
    // the trail unit 0xDE00.
    aText.push_back(char16_t(0xD7C0 + (aCh >> 10)));
    aText.push_back(char16_t(0xDC00 | (aCh & 0x3FF)));
  } else {
    aText.push_back(char16_t(aCh));
  }
}

// The visual order from the visual runs, without the units whose level is "x" (removed by X9).
std::vector<int32_t> VisualOrder(const BidiText& aBidi, const std::vector<bool>& aRemoved) {
  std::vector<int32_t> order;
  int32_t runs = 0;
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns void.
  EXPECT_TRUE(aBidi.RunCount(&runs).isOk());
  for (int32_t r = 0; r < runs; ++r) {
    int32_t start = 0, length = 0;
    BidiRunDirection direction = aBidi.VisualRunAt(r, &start, &length);
    for (int32_t k = 0; k < length; ++k) {
      // A right-to-left run is reported by its logical start, so it is read from its far end:
      // start 3 and length 2 give 4, then 3. Removed units are dropped only after this, so the
      // remaining indices still count positions in the full text.
      int32_t index = direction == BidiRunDirection::LTR ? start + k : start + length - 1 - k;
      if (!aRemoved[index]) order.push_back(index);
    }
  }
  return order;
}

// The visual order of one paragraph against the expectation, and its resolved levels ("x" levels
// are not compared). ICU resolves a paragraph that turns out to be of one direction as a whole:
// every unit then reads the paragraph level (digits and neutrals included) where the reference
// algorithm gives some of them a higher level of the same parity. The visual order is the same,
// so such paragraphs are compared by their order only.
void CheckParagraph(const std::u16string& aText, BidiLevel aParagraphLevel,
                    const std::vector<std::string>& aLevels, const std::vector<int32_t>& aOrder,
                    int aLine, const char* aFile, bool aSkipUnmixedLevels = false) {
  BidiText bidi;
  ASSERT_TRUE(bidi.Analyze(aText, aParagraphLevel).isOk());
  std::vector<bool> removed(aText.size());
  // Levels and text units are paired by index, so aLevels must not have more entries than aText
  // has units; the vector is sized by the text.
  for (size_t i = 0; i < aLevels.size(); ++i) removed[i] = aLevels[i] == "x";
  // A fatal failure here leaves only this helper. The calling test goes on with its next row,
  // which is why the message carries the file and line.
  ASSERT_EQ(VisualOrder(bidi, removed), aOrder) << aFile << ":" << aLine;
  if (aSkipUnmixedLevels && bidi.OverallDirection() != BidiParagraphDirection::Mixed) return;
  for (size_t i = 0; i < aLevels.size(); ++i) {
    // This must come before the conversion below, since std::stoi throws on "x".
    if (removed[i]) continue;
    int32_t limit = 0;
    BidiLevel level;
    bidi.LogicalRunAt(int32_t(i), &limit, &level);
    // The level goes through uint8_t to int so that a failure prints a number and not a character.
    ASSERT_EQ(int(uint8_t(level)), std::stoi(aLevels[i]))
        << aFile << ":" << aLine << " level " << i;
  }
}

// Rows of the 15.0 file where ICU 72 orders differently: explicit embeddings and overrides that
// X9 removes still end ICU's level runs (the Unicode 8.0 clarifications for isolates and
// numbers tightly flanked by embeddings), so the units right after them resolve against the
// embedding instead of the text before it.
const std::set<int> kIcuCharacterRows = {59, 60, 61, 62, 65, 66, 67,  68,  69,  70,
                                         71, 72, 73, 74, 75, 76, 77,  78,  79,  80,
                                         83, 84, 85, 86, 87, 88, 102, 108, 113, 120};

// A row has five fields, used here as code points in hex, requested direction, resolved paragraph
// level, levels and visual order. A missing data file fails the test instead of skipping it.
TEST(BidiTest, AgreesWithBidiCharacterTest) {
  std::ifstream file(VORNIX_UNICODE_DATA_DIR "/BidiCharacterTest.txt");
  ASSERT_TRUE(file) << "unicode-data is not installed";
  std::string line;
  int rows = 0;
  // The counter advances for comments and blank lines too, so it is the line number in the file.
  // kIcuCharacterRows is keyed by that number and has to be revised whenever the data file
  // changes.
  for (int number = 1; std::getline(file, line); ++number) {
    if (line.empty() || line[0] == '#' || kIcuCharacterRows.count(number)) continue;
    std::vector<std::string> fields = Split(line, ';');
    ASSERT_EQ(fields.size(), 5u) << number;
    std::u16string text;
    for (const std::string& cp : Split(fields[0], ' ')) {
      // std::stoul throws on an empty string, which doubled spaces would produce.
      if (!cp.empty()) AppendCodePoint(text, std::stoul(cp, nullptr, 16));
    }
    // Supplementary characters would shift unit indices; the file has none in its tests.
    ASSERT_EQ(text.size(), Split(fields[3], ' ').size()) << number;
    // A value other than "0" or "1" asks for automatic direction with left-to-right as the
    // fallback.
    BidiLevel paragraph = fields[1] == "0"   ? BidiLevel(0)
                          : fields[1] == "1" ? BidiLevel(1)
                                             : BidiLevel::AutoLeftToRight();
    std::vector<int32_t> order;
    for (const std::string& index : Split(fields[4], ' ')) {
      if (!index.empty()) order.push_back(std::stoi(index));
    }
    CheckParagraph(text, paragraph, Split(fields[3], ' '), order, number, "BidiCharacterTest.txt",
                   true);
    // CheckParagraph keeps its analysis to itself, so the text is analysed again to read the
    // resolved paragraph level. This comparison also covers the one-direction paragraphs whose
    // unit levels were passed over.
    BidiText bidi;
    ASSERT_TRUE(bidi.Analyze(text, paragraph).isOk());
    ASSERT_EQ(int(uint8_t(bidi.ParagraphLevel())), std::stoi(fields[2])) << number;
    ++rows;
  }
  // The lower bound catches a truncated file or a parsing slip that would let the test pass after
  // checking almost nothing.
  EXPECT_GT(rows, 90000);
}

// The file is read as a small state machine: a "@Levels:" or "@Reorder:" line sets the
// expectation, which holds for the data lines after it until another such line replaces it.
TEST(BidiTest, AgreesWithBidiTest) {
  std::ifstream file(VORNIX_UNICODE_DATA_DIR "/BidiTest.txt");
  ASSERT_TRUE(file) << "unicode-data is not installed";
  // One sample character stands for each bidi class name. They all fit in one UTF-16 unit, so the
  // position of a name in the row is also the unit's index in the levels and the order.
  const std::map<std::string, char16_t> sample = {
      {"L", 0x61},     {"R", 0x5D0},    {"AL", 0x627},   {"EN", 0x30},    {"ES", 0x2B},
      {"ET", 0x23},    {"AN", 0x660},   {"CS", 0x2C},    {"NSM", 0x300},  {"BN", 0xAD},
      {"B", 0x2029},   {"S", 0x09},     {"WS", 0x20},    {"ON", 0x21},    {"LRE", 0x202A},
      {"LRO", 0x202D}, {"RLE", 0x202B}, {"RLO", 0x202E}, {"PDF", 0x202C}, {"LRI", 0x2066},
      {"RLI", 0x2067}, {"FSI", 0x2068}, {"PDI", 0x2069}};
  std::vector<std::string> levels;
  std::vector<int32_t> order;
  std::string line;
  int rows = 0;
  for (int number = 1; std::getline(file, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("@Levels:", 0) == 0) {
      levels.clear();
      for (const std::string& level : Split(line.substr(8), ' ')) {
        std::string trimmed = level;
        // Splitting on spaces leaves a tab after the colon attached to the first item. An item of
        // blanks only is erased whole, because find_first_not_of then returns npos.
        trimmed.erase(0, trimmed.find_first_not_of(" \t"));
        if (!trimmed.empty()) levels.push_back(trimmed);
      }
      continue;
    }
    if (line.rfind("@Reorder:", 0) == 0) {
      order.clear();
      for (const std::string& index : Split(line.substr(9), ' ')) {
        // Items without a digit would make std::stoi throw. If none has one, the order stays
        // empty, which is the right expectation when all units are removed.
        if (index.find_first_of("0123456789") != std::string::npos)
          order.push_back(std::stoi(index));
      }
      continue;
    }
    if (line[0] == '@') continue;
    std::vector<std::string> fields = Split(line, ';');
    ASSERT_EQ(fields.size(), 2u) << number;
    std::u16string text;
    for (const std::string& name : Split(fields[0], ' ')) {
      if (name.empty()) continue;
      ASSERT_TRUE(sample.count(name)) << name;
      text.push_back(sample.at(name));
    }
    // The second field is a bit set over the array below: 1 is automatic, 2 left-to-right, 4
    // right-to-left. A value of 5 therefore runs the row twice, as automatic and as right-to-left,
    // and counts two towards rows.
    int bits = std::stoi(fields[1]);
    const BidiLevel paragraphs[] = {BidiLevel::AutoLeftToRight(), BidiLevel(0), BidiLevel(1)};
    for (int k = 0; k < 3; ++k) {
      if (bits & (1 << k)) {
        CheckParagraph(text, paragraphs[k], levels, order, number, "BidiTest.txt", true);
        ++rows;
      }
    }
  }
  EXPECT_GT(rows, 400000);
}

TEST(BidiTest, DirectionsRunsAndLevels) {
  BidiText bidi;
  ASSERT_TRUE(bidi.Analyze(std::u16string_view(u""), BidiLevel(0)).isOk());
  EXPECT_EQ(bidi.OverallDirection(), BidiParagraphDirection::RTL) << "an empty paragraph";
  ASSERT_TRUE(bidi.Analyze(std::span<const char16_t>(), BidiLevel(0)).isOk())
      << "an empty text without storage";
  ASSERT_TRUE(bidi.Analyze(std::u16string_view(u"123"), BidiLevel(0)).isOk());
  EXPECT_EQ(bidi.OverallDirection(), BidiParagraphDirection::LTR);
  // Held in a variable because the later queries need the text to be alive. The units are a, b,
  // space, two Hebrew letters at 3 and 4, space, c, d, which gives the runs 0-3, 3-5 and 5-8.
  std::u16string mixed = u"ab \u05D0\u05D1 cd";
  ASSERT_TRUE(bidi.Analyze(mixed, BidiLevel::AutoLeftToRight()).isOk());
  EXPECT_EQ(bidi.OverallDirection(), BidiParagraphDirection::Mixed);
  EXPECT_EQ(uint8_t(bidi.ParagraphLevel()), 0);
  int32_t limit = 0;
  BidiLevel level;
  bidi.LogicalRunAt(3, &limit, &level);
  EXPECT_EQ(limit, 5);
  EXPECT_EQ(uint8_t(level), 1);
  // Asking from the middle of a run still gives that run's limit.
  bidi.LogicalRunAt(7, &limit, &level);
  EXPECT_EQ(limit, 8) << "the last character's run ends at the length";
  int32_t runs = 0;
  ASSERT_TRUE(bidi.RunCount(&runs).isOk());
  EXPECT_EQ(runs, 3);
  int32_t start = 0, length = 0;
  // Visual run 1 is the Hebrew one; its start is the lowest logical index, 3, and not the unit
  // shown first.
  EXPECT_EQ(bidi.VisualRunAt(1, &start, &length), BidiRunDirection::RTL);
  EXPECT_EQ(start, 3);
  EXPECT_EQ(length, 2);
  ASSERT_TRUE(bidi.Analyze(std::u16string_view(u"\u05D0 a"), BidiLevel::AutoLeftToRight()).isOk());
  EXPECT_EQ(uint8_t(bidi.ParagraphLevel()), 1);
  ASSERT_TRUE(bidi.Analyze(std::u16string_view(u"123"), BidiLevel::AutoRightToLeft()).isOk());
  EXPECT_EQ(uint8_t(bidi.ParagraphLevel()), 1) << "no strong character: the fallback";
}

TEST(BidiTest, FirstStrongDirection) {
  // The isolate rows expect letters between an isolate initiator and its matching U+2069 to be
  // passed over, nested pairs included. In the row with U+2029 the isolate is never closed; the
  // separator ends it and the search goes on to the Hebrew letter behind it.
  struct Row {
    std::u16string_view text;
    BidiBaseDirection direction;
  } rows[] = {
      {u"12, 3!", BidiBaseDirection::Neutral},
      {u"1 a \u05D0", BidiBaseDirection::LTR},
      {u"- \u0627", BidiBaseDirection::RTL},
      {u"\u2067a\u2069\u05D0", BidiBaseDirection::RTL},
      {u"\u2067\u2066\u05D0\u2069\u2069b", BidiBaseDirection::LTR},
      {u"\u2067a\u2029\u05D0", BidiBaseDirection::RTL},
      {u"", BidiBaseDirection::Neutral},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(BidiText::FirstStrongDirection(row.text), row.direction);
  }
}

TEST(BidiTest, VisualOrderAndLevelPredicates) {
  const BidiLevel levels[] = {0, 1, 1, 2, 2, 1, 0};
  int32_t map[7];
  BidiText::VisualOrderOf(levels, 7, map);
  // Level 2 is reversed first, giving 0 1 2 4 3 5 6; then positions 1 to 5, all at level 1 or
  // higher, are reversed, giving 0 5 3 4 2 1 6.
  EXPECT_EQ(std::vector<int32_t>(map, map + 7), (std::vector<int32_t>{0, 5, 3, 4, 2, 1, 6}));
  BidiText::VisualOrderOf(levels, 0, nullptr);  // nothing to do
  // Only parity counts: 2 and 4 are both left-to-right, while 1 and 2 differ although they are
  // neighbours.
  EXPECT_TRUE(BidiLevel(2).SameDirectionAs(BidiLevel(4)));
  EXPECT_FALSE(BidiLevel(1).SameDirectionAs(BidiLevel(2)));
  EXPECT_TRUE(BidiLevel(3).IsRightToLeft());
  EXPECT_TRUE(BidiLevel(0).IsLeftToRight());
  EXPECT_EQ(uint8_t(BidiLevel::AutoLeftToRight()), 254);
  EXPECT_EQ(uint8_t(BidiLevel::AutoRightToLeft()), 255);
}

}  // namespace
}  // namespace halvane::intl
