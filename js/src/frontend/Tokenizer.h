// The script tokenizer: turns UTF-8 or UTF-16 source into tokens with exact spans, lines and
// columns, and reports the first syntax error (with file, line, column and a source excerpt) on
// the compilation context. The parser owns one per source; it takes tokens through nextToken,
// peekNextToken, nextTokenIs and skipTokenIf with up to two tokens of lookahead, and saves and
// restores positions with marks. Offsets count code units from the start of the whole source,
// so they include the options' starting offset. One thread; never throws: after a failure the
// parser stops.
#ifndef JS_SRC_FRONTEND_TOKENIZER_H_
#define JS_SRC_FRONTEND_TOKENIZER_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/frontend/CompilationContext.h"
#include "js/src/frontend/ParserAtoms.h"
#include "js/src/frontend/TokenKind.h"
#include "js/src/vm/EngineVector.h"

namespace js::frontend {

// What the parser expects where a "/" may appear.
enum class ScanMode : uint32_t { OperatorSlash = 0, RegExpSlash = 1, TemplateTail = 2 };

enum class DeprecatedSyntax : uint8_t {
  None = 0,
  OctalLiteral = 1,
  OctalEscape = 2,
  EightOrNineEscape = 3
};

enum class BadEscapeKind : uint32_t {
  None = 0,
  Hexadecimal = 1,
  Unicode = 2,
  CodePointOverflow = 3,
  Octal = 4,
  EightOrNine = 5
};

// The part of the compile options the tokenizer reads.
struct TokenizerOptions {
  const char* fileName = nullptr;
  uint32_t lineNumber = 1;
  uint32_t sourceStartOffset = 0;
  uint32_t columnNumber = 1;  // one-origin column of the first unit
  bool mutedErrors = false;
  bool allowHTMLComments = true;  // scripts; modules turn them off
};

// Answers whether strict-mode rules hold at the parser's current point.
class StrictModeSource {
 public:
  virtual bool strictMode() const = 0;

 protected:
  ~StrictModeSource() = default;
};

// Regular-expression flag bits of a RegExpLiteral token.
enum RegExpFlag : uint8_t {
  kRegExpIgnoreCase = 0x01,
  kRegExpGlobal = 0x02,
  kRegExpMultiline = 0x04,
  kRegExpSticky = 0x08,
  kRegExpUnicode = 0x10,
  kRegExpDotAll = 0x20,
  kRegExpHasIndices = 0x40,
  kRegExpUnicodeSets = 0x80,
};

constexpr uint32_t kColumnLimit = 0x3FFFFFFF;

// Line i+firstLine starts at lineStarts[i]; the last entry is a sentinel.
class LineTable {
 public:
  LineTable(CompilationContext* aCx, uint32_t aStartOffset, uint32_t aFirstLine);
  uint32_t IndexOfLineContaining(uint32_t aOffset);
  size_t Length() const { return mLineStarts.Length(); }
  uint32_t Entry(size_t aIndex) const { return mLineStarts[aIndex]; }
  uint32_t FirstLine() const { return mFirstLine; }
  // Records the start of line aIndex when it is new; false when the table cannot grow (the
  // context then carries out of memory or allocation overflow).
  [[nodiscard]] bool NoteLine(size_t aIndex, uint32_t aStart);

 private:
  EngineVector<uint32_t, 128, CompilationAllocPolicy> mLineStarts;
  uint32_t mFirstLine;
  uint32_t mLastLookup = 0;
};

// UTF-8 columns: per line, the UTF-16 column at every 128th byte (moved back to the start of the
// character holding it), and the last answer, so that a query scans at most one chunk plus what
// was never measured. Lines under 128 bytes never allocate.
struct ColumnChunk {
  uint32_t column;   // UTF-16 units from the line start to the chunk's first byte
  uint8_t unitKind;  // 1: every byte up to the next chunk is ASCII; 0 otherwise or not known
};

class Utf8ColumnCache {
 public:
  using Chunks = EngineVector<ColumnChunk, 0, CompilationAllocPolicy>;
  explicit Utf8ColumnCache(CompilationContext* aCx)
      : mCx(aCx), mChunksByLine(CompilationAllocPolicy(aCx)) {}

  // UTF-16 units between aLineStart and aOffset of line aLine; aUnits[x - aStartOffset] is the
  // byte at source offset x, and aLength bounds the source.
  uint32_t Column(uint32_t aLine, uint32_t aLineStart, uint32_t aOffset,
                  const unsigned char* aUnits, uint32_t aStartOffset, size_t aLength);

  // For tests: the chunks measured on a line, or null.
  const Chunks* ChunksOfLine(uint32_t aLine) const;

 private:
  uint32_t Finish(uint32_t aFrom, uint32_t aBase, uint8_t aUnitKind, uint32_t aOffset);
  uint32_t ChunkStart(uint32_t aLineStart, uint32_t aIndex, uint32_t aOffset) const;
  uint32_t CountUnits(uint32_t aFrom, uint32_t aTo) const;

  CompilationContext* mCx;
  EngineHashMap<uint32_t, Chunks, DefaultHasher<uint32_t>, CompilationAllocPolicy> mChunksByLine;
  uint32_t mLastLine = UINT32_MAX;
  Chunks* mLastChunks = nullptr;
  uint32_t mLastOffset = UINT32_MAX;
  uint32_t mLastColumn = 0;
  // The source of the query being answered.
  const unsigned char* mUnits = nullptr;
  uint32_t mStartOffset = 0;
  size_t mLength = 0;
};

struct TokenizerMark {
  size_t next = 0;
  uint8_t statusBits = 0;
  uint32_t currentLine = 0;
  uint64_t lineStart = 0;
  uint64_t previousLineStart = 0;
  Token current;
  uint32_t aheadCount = 0;
  Token ahead[2];
};

// Unit is unsigned char (UTF-8) or char16_t (UTF-16).
template <typename Unit>
class Tokenizer {
 public:
  Tokenizer(CompilationContext* aCx, ParserAtomTable* aAtoms, const TokenizerOptions& aOptions,
            const Unit* aUnits, size_t aLength, const StrictModeSource* aStrict = nullptr);
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Token operations: false only after a reported error.
  [[nodiscard]] bool nextToken(TokenKind* aKind, ScanMode aMode = ScanMode::OperatorSlash);
  [[nodiscard]] bool peekNextToken(TokenKind* aKind, ScanMode aMode = ScanMode::OperatorSlash);
  [[nodiscard]] bool nextTokenIs(bool* aMatched, TokenKind aKind,
                                 ScanMode aMode = ScanMode::OperatorSlash);
  [[nodiscard]] bool skipTokenIf(TokenKind aKind, ScanMode aMode = ScanMode::OperatorSlash);
  void ungetToken();
  // The source units of a scanned token's span, which lies within this tokenizer's text.
  const Unit* unitsOfSpan(const TokenSpan& aSpan) const {
    return mUnits + (aSpan.begin - mStartOffset);
  }
  // Resumes a template after the parser consumed the "}" that ends a substitution.
  [[nodiscard]] bool scanTemplateTail(TokenKind* aKind);

  const Token& currentToken() const { return mRing[mRingIndex]; }
  const Token& previousToken() const { return mRing[(mRingIndex + 3) & 3]; }

  TokenizerMark mark() const;
  void restoreMark(const TokenizerMark& aMark);
  // Moves forward to aOffset, recording the line breaks on the way; drops tokens ahead.
  [[nodiscard]] bool skipToOffset(uint32_t aOffset);

  // Positions.
  void lineAndColumnOf(uint32_t aOffset, uint32_t* aLine, uint32_t* aColumn);
  uint32_t lineOfOffset(uint32_t aOffset);
  uint32_t columnOfOffset(uint32_t aOffset);
  enum class OnLine : uint8_t { No = 0, Yes = 1, Undetermined = 2 };
  OnLine offsetIsOnLine(uint32_t aOffset, uint32_t aLine) const;
  uint32_t currentOffset() const { return uint32_t(mNext) + mStartOffset; }
  uint32_t currentLine() const { return mCurrentLine; }
  [[nodiscard]] bool checkStartColumnOption();

  // State the parser reads.
  bool reachedEnd() const { return mStatus & kReachedEnd; }
  bool hadFailure() const { return mStatus & kFailed; }
  DeprecatedSyntax deprecatedSyntax() const { return DeprecatedSyntax((mStatus >> 3) & 3); }
  BadEscapeKind badEscapeKind() const { return mBadEscapeKind; }
  uint32_t badEscapeOffset() const { return mBadEscapeOffset; }
  void clearBadEscape() { mBadEscapeKind = BadEscapeKind::None; }
  [[nodiscard]] bool reportTemplateEscapeFault();
  // The raw text of a template part token (between its "`" or "}" and its "`" or "${"), with
  // CR LF and CR read as LF and escapes left as written.
  [[nodiscard]] bool internTemplateRaw(const Token& aPart, ParserAtomRef* aRaw);
  // Scratch text of the last regular expression or BigInt literal.
  const char16_t* scratchBegin() const { return mScratch.Begin(); }
  size_t scratchLength() const { return mScratch.Length(); }
  const char16_t* sourceURL() const { return mSourceURL; }
  const char16_t* sourceMappingURL() const { return mSourceMappingURL; }
  const ParserAtomTable& atoms() const { return *mAtoms; }
  const Utf8ColumnCache& columnCache() const { return mColumnCache; }

  // Reports a numbered error at a source offset; always false.
  bool errorAtOffset(uint32_t aOffset, unsigned aNumber, const char* const* aArgs = nullptr);
  bool errorAtCurrent(unsigned aNumber, const char* const* aArgs = nullptr) {
    return errorAtOffset(currentOffset(), aNumber, aArgs);
  }

 private:
  static constexpr uint8_t kReachedEnd = 1;
  static constexpr uint8_t kTokenOnLine = 2;
  static constexpr uint8_t kFailed = 4;

  bool scanToken(TokenKind* aKind, ScanMode aMode);
  bool finishToken(TokenKind aKind, uint32_t aBegin, TokenKind* aOut);
  Token& newToken();
  bool fail() {
    mStatus |= kFailed;
    return false;
  }
  bool atEnd() const { return mNext >= mLength; }
  int32_t peekUnit(size_t aAhead = 0) const {
    return mNext + aAhead < mLength ? int32_t(mUnits[mNext + aAhead]) : -1;
  }
  bool takeUnitIf(uint32_t aUnit) {
    if (peekUnit() == int32_t(aUnit)) {
      ++mNext;
      return true;
    }
    return false;
  }
  bool recordLineBreak();
  void setDeprecated(DeprecatedSyntax aValue) {
    mStatus = uint8_t((mStatus & ~0x18) | (uint8_t(aValue) << 3));
  }
  bool strictMode() const { return mStrict && mStrict->strictMode(); }

  // Decodes the non-ASCII code point at the cursor and consumes it; UTF-8 reports bad sequences.
  bool decodeNonAscii(uint32_t* aCodePoint);
  // The code point at the cursor without consuming or reporting; false for bad UTF-8.
  bool lookAtCodePoint(uint32_t* aCodePoint, size_t* aUnits) const;
  bool reportBadUtf8();

  bool skipComment(bool aMultiLine);
  void skipToLineEnd();
  bool scanDirectives(bool aMultiLine, bool aAtSigil);
  bool scanOneDirective(bool aMultiLine, bool aAtSigil, const char* aText, const char* aName,
                        char16_t** aTarget);
  bool scanIdentifier(uint32_t aBegin, bool aEscaped, bool aPrivate, TokenKind* aKind);
  bool scanPrivateNameStart(bool* aEscaped);
  bool readUnicodeEscape(uint32_t* aCodePoint);
  bool scanNumber(uint32_t aBegin, Unit aFirst, TokenKind* aKind);
  bool scanDecimalDigits(bool* aSawDigits);
  bool scanQuoted(uint32_t aBegin, char16_t aQuote, TokenKind* aKind);
  bool scanRegExp(uint32_t aBegin, TokenKind* aKind);
  bool reportIllegalCharacter(uint32_t aCodePoint);
  bool appendScratch(uint32_t aCodePoint);
  bool internScratch(ParserAtomRef* aRef);
  bool recordBadEscape(BadEscapeKind aKind, uint32_t aOffset);
  // UTF-16 units from the start of line aIndex to aOffset.
  uint32_t columnDistance(uint32_t aIndex, uint32_t aOffset);
  bool fillExcerpt(JS::ErrorReport* aReport, uint32_t aOffset);
  bool describeBadUtf8(unsigned aNumber, const char* const* aArgs, const char* aUnitsText);

  CompilationContext* mCx;
  ParserAtomTable* mAtoms;
  TokenizerOptions mOptions;
  const StrictModeSource* mStrict;
  const Unit* mUnits;
  size_t mLength;
  size_t mNext = 0;
  uint32_t mStartOffset;
  LineTable mLineTable;
  Utf8ColumnCache mColumnCache;  // used by UTF-8 source only
  Token mRing[4];
  uint32_t mRingIndex = 0;
  uint32_t mAheadCount = 0;
  uint32_t mCurrentLine;
  uint8_t mStatus = 0;
  uint64_t mLineStart = 0;
  uint64_t mPreviousLineStart = ~uint64_t(0);
  uint32_t mBadEscapeOffset = 0;
  BadEscapeKind mBadEscapeKind = BadEscapeKind::None;
  char16_t* mSourceURL = nullptr;
  char16_t* mSourceMappingURL = nullptr;
  EngineVector<char16_t, 32> mScratch;
  EngineVector<char, 64> mDigits;
};

using Utf8Tokenizer = Tokenizer<unsigned char>;
using Utf16Tokenizer = Tokenizer<char16_t>;

// Appends validated UTF-8 as UTF-16, CR LF and a lone CR becoming LF; false when aOut cannot
// grow. Undecodable input stops the process.
[[nodiscard]] bool AppendSourceNormalizingBreaks(EngineVector<char16_t, 32>* aOut,
                                                 const unsigned char* aUnits, size_t aLength);

// Character classes over code points.
bool IsSpaceCodePoint(uint32_t aCodePoint);
bool IsIdentifierStartCodePoint(uint32_t aCodePoint);
bool IsIdentifierPartCodePoint(uint32_t aCodePoint);

}  // namespace js::frontend

#endif  // JS_SRC_FRONTEND_TOKENIZER_H_
