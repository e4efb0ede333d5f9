// UTF-8 columns and their per-line cache, checked against a plain count of the text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "js/src/frontend/CompilationContext.h"
#include "js/src/frontend/ParserAtoms.h"
#include "js/src/frontend/Tokenizer.h"

namespace js::frontend {
namespace {

const unsigned char* Bytes(const std::string& aText) {
  return reinterpret_cast<const unsigned char*>(aText.data());
}

// One-origin UTF-16 column of byte aOffset, counting from the last line break before it.
uint32_t ReferenceColumn(const std::string& aText, size_t aOffset) {
  size_t lineStart = aText.rfind('\n', aOffset == 0 ? 0 : aOffset - 1);
  lineStart = lineStart == std::string::npos || lineStart >= aOffset ? 0 : lineStart + 1;
  uint32_t units = 0;
  for (size_t i = lineStart; i < aOffset; ++i) {
    unsigned char u = aText[i];
    if ((u & 0xC0) != 0x80) units += u >= 0xF0 ? 2 : 1;
  }
  return units + 1;
}

struct Source {
  std::string text;
  CompilationContext cx;
  ParserAtomTable atoms{&cx};
  Utf8Tokenizer tokenizer{&cx, &atoms, {}, Bytes(text), text.size()};
  explicit Source(std::string aText) : text(std::move(aText)) {}
  // Records every line break, as the parser's scan would.
  void ScanAll() { ASSERT_TRUE(tokenizer.skipToOffset(uint32_t(text.size()))); }
};

TEST(Utf8Columns, ChunksOfAnAsciiLineAreAnsweredBySubtraction) {
  Source s(std::string(400, ' '));
  EXPECT_EQ(s.tokenizer.columnOfOffset(300), 301u);
  const Utf8ColumnCache::Chunks* chunks = s.tokenizer.columnCache().ChunksOfLine(1);
  ASSERT_NE(chunks, nullptr);
  ASSERT_EQ(chunks->Length(), 3u);
  EXPECT_EQ((*chunks)[0].column, 0u);
  EXPECT_EQ((*chunks)[0].unitKind, 1);
  EXPECT_EQ((*chunks)[1].column, 128u);
  EXPECT_EQ((*chunks)[1].unitKind, 1);
  EXPECT_EQ((*chunks)[2].column, 256u);
  EXPECT_EQ((*chunks)[2].unitKind, 0);
  EXPECT_EQ(s.tokenizer.columnOfOffset(310), 311u);
  EXPECT_EQ(s.tokenizer.columnOfOffset(5), 6u);  // short distance, behind the last answer
  EXPECT_EQ(chunks->Length(), 3u);
}

TEST(Utf8Columns, AChunkStartsAtTheCharacterHoldingItsByte) {
  // Bytes 127 and 128 form "é"; chunk 1 starts at 127, so chunk 0 (0 to 126) is pure ASCII.
  std::string text = std::string(127, 'a') + "\xC3\xA9" + std::string(200, 'b');
  Source s(text);
  EXPECT_EQ(s.tokenizer.columnOfOffset(200), ReferenceColumn(text, 200));
  const Utf8ColumnCache::Chunks* chunks = s.tokenizer.columnCache().ChunksOfLine(1);
  ASSERT_NE(chunks, nullptr);
  ASSERT_EQ(chunks->Length(), 2u);
  EXPECT_EQ((*chunks)[0].unitKind, 1);
  EXPECT_EQ((*chunks)[1].column, 127u);
  EXPECT_EQ((*chunks)[1].unitKind, 0);
}

TEST(Utf8Columns, ShortLinesNeverAllocate) {
  Source s("abc \xF0\x9F\x98\x80 d");
  EXPECT_EQ(s.tokenizer.columnOfOffset(9), 8u);  // the astral character counts two
  EXPECT_EQ(s.tokenizer.columnCache().ChunksOfLine(1), nullptr);
}

// Queries in every order (forward, backward, across lines) give the plain count.
TEST(Utf8Columns, AnyQueryOrderGivesThePlainCount) {
  const char* pieces[] = {"a", "b ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "xyz"};
  std::mt19937 random(7);
  std::string text;
  std::vector<size_t> boundaries;
  for (int line = 0; line < 6; ++line) {
    size_t length = random() % 900;
    size_t begin = text.size();
    while (text.size() - begin < length) {
      boundaries.push_back(text.size());
      // Some lines stay ASCII, so that subtraction and counting both get exercised.
      text += pieces[line % 3 == 0 ? random() % 2 : random() % 6];
    }
    boundaries.push_back(text.size());
    text += '\n';
  }
  Source s(text);
  s.ScanAll();
  for (int i = 0; i < 3000; ++i) {
    size_t offset = boundaries[random() % boundaries.size()];
    ASSERT_EQ(s.tokenizer.columnOfOffset(uint32_t(offset)), ReferenceColumn(text, offset))
        << "offset " << offset << " query " << i;
  }
}

TEST(Utf8Columns, FailedCacheAllocationsStillAnswerAndLeaveNoOutOfMemory) {
  std::string text = std::string(150, 'a') + "\xE2\x82\xAC" + std::string(300, 'b');
  {
    Source s(text);
    s.cx.SetAllocationsFailForTesting(true);
    EXPECT_EQ(s.tokenizer.columnOfOffset(400), ReferenceColumn(text, 400));
    EXPECT_FALSE(s.cx.HadOutOfMemory());
    EXPECT_EQ(s.tokenizer.columnCache().ChunksOfLine(1), nullptr);
  }
  {
    // The line's entry exists, its chunks cannot grow.
    Source s(text);
    EXPECT_EQ(s.tokenizer.columnOfOffset(140), ReferenceColumn(text, 140));
    s.cx.SetAllocationsFailForTesting(true);
    EXPECT_EQ(s.tokenizer.columnOfOffset(420), ReferenceColumn(text, 420));
    EXPECT_FALSE(s.cx.HadOutOfMemory());
  }
  {
    // Out of memory recorded before the query stays recorded.
    Source s(text);
    s.cx.OnOutOfMemory();
    s.cx.SetAllocationsFailForTesting(true);
    EXPECT_EQ(s.tokenizer.columnOfOffset(400), ReferenceColumn(text, 400));
    EXPECT_TRUE(s.cx.HadOutOfMemory());
  }
}

TEST(Utf8Columns, LineTableThatCannotGrowStopsTheScanWithOutOfMemory) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "x\n";
  Source s(text);
  s.cx.SetAllocationsFailForTesting(true);
  TokenKind kind;
  bool ok = true;
  while (ok && !s.tokenizer.reachedEnd()) ok = s.tokenizer.nextToken(&kind);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(s.cx.HadOutOfMemory());
  EXPECT_LE(s.tokenizer.currentLine(), 130u);  // 128 line starts fit inside the table itself
}

}  // namespace
}  // namespace js::frontend
