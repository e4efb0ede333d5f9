// The pattern parser: turns the source of a regular expression and its flags into a syntax tree,
// or into an error code with the position of the error. One algorithm, instantiated for 8-bit
// (Latin-1) and for 16-bit (UTF-16) pattern text; the legacy, unicode ("u") and unicode-sets
// ("v") grammars are chosen by the flags. Nodes live in the caller's zone.
#ifndef JS_SRC_IRREGEXP_REGEXPPARSER_H_
#define JS_SRC_IRREGEXP_REGEXPPARSER_H_

#include <stdint.h>

#include "js/src/irregexp/RegExpAst.h"

namespace js::irregexp {

enum class RegExpErrorCode : int32_t {
  None = 0,
  StackExhausted = 1,
  AnalysisStackExhausted = 2,
  PatternTooLarge = 3,
  UnterminatedGroup = 4,
  UnmatchedParen = 5,
  EscapeAtEnd = 6,
  BadPropertyName = 7,
  BadEscape = 8,
  BadDecimalEscape = 9,
  BadUnicodeEscape = 10,
  NothingToRepeat = 11,
  LoneQuantifierBracket = 12,
  RangeOutOfOrder = 13,
  IncompleteQuantifier = 14,
  BadQuantifier = 15,
  BadGroup = 16,
  MultipleFlagDashes = 17,
  NeedsNonBacktracking = 18,
  RepeatedFlag = 19,
  BadFlagGroup = 20,
  TooManyCaptures = 21,
  BadCaptureName = 22,
  DuplicateCaptureName = 23,
  BadNamedReference = 24,
  BadNamedCaptureReference = 25,
  BadClassPropertyName = 26,
  ClassEscapeInRange = 27,
  UnterminatedClass = 28,
  ClassRangeOutOfOrder = 29,
  BadClassSetOperation = 30,
  BadClassSetCharacter = 31,
  NegatedClassWithStrings = 32,
};

struct RegExpParseResult {
  SyntaxNode* tree = nullptr;
  bool simple = true;
  bool containsAnchor = false;
  // Named captures grouped by name (names in code-unit order), or null.
  NodeList* namedCaptures = nullptr;
  RegExpErrorCode error = RegExpErrorCode::None;
  int32_t errorPosition = -1;
  int32_t captureCount = 0;
};

// Parse aLength code units under aFlags; the native stack must stay above aStackLimit.
bool ParseLatin1Pattern(Zone* aZone, uintptr_t aStackLimit, const uint8_t* aChars, int32_t aLength,
                        RegExpFlags aFlags, RegExpParseResult* aResult);
bool ParseTwoBytePattern(Zone* aZone, uintptr_t aStackLimit, const char16_t* aChars,
                         int32_t aLength, RegExpFlags aFlags, RegExpParseResult* aResult);

}  // namespace js::irregexp

#endif  // JS_SRC_IRREGEXP_REGEXPPARSER_H_
