// The syntax tree of a regular expression: fourteen node kinds allocated in the compilation's
// zone, with the lengths (in code units) every kind answers, the anchoring and capture queries,
// a visitor, and a compact s-expression printer used by tests and diagnostics. Also the code-point
// range lists of classes: canonical form, complement, the standard classes and the case
// equivalents of both case-insensitive modes.
#ifndef JS_SRC_IRREGEXP_REGEXPAST_H_
#define JS_SRC_IRREGEXP_REGEXPAST_H_

#include <stdint.h>

#include <string>

#include "js/src/irregexp/RegExpSupport.h"

namespace js::irregexp {

constexpr int32_t kInfinity = 0x7FFFFFFF;
constexpr uint32_t kMaxCodePoint = 0x10FFFF;

enum class SyntaxKind : uint8_t {
  Disjunction,
  Alternative,
  Assertion,
  ClassRanges,
  ClassSetOperand,
  ClassSetExpression,
  Literal,
  Quantifier,
  Capture,
  Group,
  Lookaround,
  BackReference,
  Empty,
  Text,
};

enum class AssertionType : int32_t {
  StartOfLine = 0,
  StartOfInput = 1,
  EndOfLine = 2,
  EndOfInput = 3,
  EndOfInputOrFinalLineTerminator = 4,
  WordBoundary = 5,
  NonWordBoundary = 6,
};

enum ClassFlag : int32_t {
  kClassNegated = 0x01,
  kClassSplitSurrogate = 0x02,
  kClassCaseFolded = 0x04,
  kClassSingleUnitOnly = 0x08,
  kClassPairsOnly = 0x10,
};

enum class QuantifierType : int32_t { Greedy = 0, Lazy = 1, Possessive = 2 };

enum class ClassSetOperation : int32_t { Union = 0, Intersection = 1, Subtraction = 2 };

struct SyntaxNode;
using NodeList = ZoneList<SyntaxNode*>;

// A string of code points of a class set and the node that matches it.
struct ClassString {
  ZoneList<uint32_t>* codePoints;
  SyntaxNode* node;
};
using ClassStrings = ZoneList<ClassString>;

struct SyntaxNode {
  SyntaxKind kind;
  int32_t minLength = 0;
  int32_t maxLength = 0;
  // Disjunction alternatives, alternative terms, class-set operands, text elements.
  NodeList* list = nullptr;
  // Quantifier, capture, group and lookaround bodies.
  SyntaxNode* body = nullptr;
  // Literal characters.
  const char16_t* chars = nullptr;
  int32_t length = 0;
  // Class ranges: explicit ranges, or a standard class letter until the ranges are asked for.
  RangeList* ranges = nullptr;
  char standardClass = 0;
  int32_t classFlags = 0;
  ClassStrings* strings = nullptr;
  // Assertion type, quantifier min/max/type/index, capture index, lookaround fields.
  int32_t assertionType = 0;
  int32_t min = 0;
  int32_t max = 0;
  int32_t quantifierType = 0;
  int32_t index = 0;
  // Name of a capture or of a named back-reference (UTF-16 units).
  const char16_t* name = nullptr;
  int32_t nameLength = 0;
  // Group flags.
  RegExpFlags flags = 0;
  // Lookaround.
  bool positive = false;
  int32_t captureCount = 0;
  int32_t captureFrom = 0;
  int32_t lookaroundType = 0;  // 0 ahead, 1 behind
  // Back-reference targets (several for duplicate names).
  NodeList* captures = nullptr;
  // Class-set expression.
  int32_t operation = 0;
  bool negated = false;
  bool mayContainStrings = false;

  explicit SyntaxNode(SyntaxKind aKind) : kind(aKind) {}

  bool isTextPiece() const {
    return kind == SyntaxKind::ClassRanges || kind == SyntaxKind::ClassSetOperand ||
           kind == SyntaxKind::ClassSetExpression || kind == SyntaxKind::Literal ||
           kind == SyntaxKind::Text;
  }
  bool anchorsAtStart(int32_t aBudget = 200) const;
  bool anchorsAtEnd(int32_t aBudget = 200) const;
};

// Factories; each computes the stored lengths.
SyntaxNode* NewDisjunction(Zone* aZone, NodeList* aAlternatives);
SyntaxNode* NewAlternative(Zone* aZone, NodeList* aTerms);
SyntaxNode* NewAssertion(Zone* aZone, AssertionType aType);
SyntaxNode* NewClassRanges(Zone* aZone, RangeList* aRanges, int32_t aFlags);
SyntaxNode* NewStandardClass(Zone* aZone, char aLetter);
SyntaxNode* NewClassSetOperand(Zone* aZone, RangeList* aRanges, ClassStrings* aStrings);
SyntaxNode* NewClassSetExpression(Zone* aZone, ClassSetOperation aOp, bool aNegated,
                                  bool aMayContainStrings, NodeList* aOperands);
SyntaxNode* NewEmptyClassSetExpression(Zone* aZone, bool aNegated);
SyntaxNode* NewLiteral(Zone* aZone, const char16_t* aChars, int32_t aLength);
SyntaxNode* NewText(Zone* aZone);
void AddToText(SyntaxNode* aText, SyntaxNode* aElement, Zone* aZone);
SyntaxNode* NewQuantifier(Zone* aZone, int32_t aMin, int32_t aMax, QuantifierType aType,
                          int32_t aIndex, SyntaxNode* aBody);
SyntaxNode* NewCapture(Zone* aZone, int32_t aIndex);
void SetCaptureBody(SyntaxNode* aCapture, SyntaxNode* aBody);
SyntaxNode* NewGroup(Zone* aZone, SyntaxNode* aBody, RegExpFlags aFlags);
SyntaxNode* NewLookaround(Zone* aZone, SyntaxNode* aBody, bool aPositive, int32_t aCaptureCount,
                          int32_t aCaptureFrom, int32_t aType, int32_t aIndex);
SyntaxNode* NewBackReference(Zone* aZone, SyntaxNode* aCapture);
SyntaxNode* NewEmpty(Zone* aZone);

int32_t SaturatingAdd(int32_t aA, int32_t aB);
int32_t SaturatingMultiply(int32_t aCount, int32_t aLength);

// The explicit ranges of a class, filled from its standard letter on first use.
RangeList* ClassRangesOf(SyntaxNode* aClass, Zone* aZone);

// Range-list operations.
void CanonicalizeRanges(RangeList* aRanges);
void NegateRanges(const RangeList* aRanges, RangeList* aOut, Zone* aZone);
void AddStandardClass(char aLetter, RangeList* aRanges, bool aAddCaseEquivalents, Zone* aZone);
// Closes a canonical list over simple case folding (the unicode modes).
void AddUnicodeCaseEquivalents(RangeList* aRanges, Zone* aZone);
// Closes a list over the upper-case canonicalisation of the non-unicode case-insensitive mode.
void AddCaseEquivalents(RangeList* aRanges, Zone* aZone);
bool RangesContain(const RangeList* aRanges, uint32_t aCodePoint);
// The simple case fold of a code point, and the non-unicode canonical form.
uint32_t SimpleFold(uint32_t aCodePoint);
uint32_t CanonicalizeNonUnicode(uint32_t aCodePoint);

// A compact s-expression of the tree, e.g. (alt 'ab' (* 0 inf greedy 'c')).
std::string PrintSyntaxTree(const SyntaxNode* aNode);

// A visitor over every kind; Visit dispatches on the kind.
class SyntaxVisitor {
 public:
  virtual ~SyntaxVisitor() = default;
  virtual void* visitDisjunction(SyntaxNode* aNode, void* aData) = 0;
  virtual void* visitAlternative(SyntaxNode* aNode, void* aData) = 0;
  virtual void* visitAssertion(SyntaxNode* aNode, void* aData) = 0;
  virtual void* visitClassRanges(SyntaxNode* aNode, void* aData) = 0;
  virtual void* visitClassSetOperand(SyntaxNode* aNode, void* aData) = 0;
  virtual void* visitClassSetExpression(SyntaxNode* aNode, void* aData) = 0;
  virtual void* visitLiteral(SyntaxNode* aNode, void* aData) = 0;
  virtual void* visitQuantifier(SyntaxNode* aNode, void* aData) = 0;
  virtual void* visitCapture(SyntaxNode* aNode, void* aData) = 0;
  virtual void* visitGroup(SyntaxNode* aNode, void* aData) = 0;
  virtual void* visitLookaround(SyntaxNode* aNode, void* aData) = 0;
  virtual void* visitBackReference(SyntaxNode* aNode, void* aData) = 0;
  virtual void* visitEmpty(SyntaxNode* aNode, void* aData) = 0;
  virtual void* visitText(SyntaxNode* aNode, void* aData) = 0;
};
void* Accept(SyntaxNode* aNode, SyntaxVisitor* aVisitor, void* aData);

// Walks the tree recursively, checking the native stack (with a 256-byte reserve) at every node;
// false when the stack would run out, so that the compiler never recurses too deep.
bool SyntaxDepthCheck(SyntaxNode* aRoot, uintptr_t aStackLimit);

}  // namespace js::irregexp

#endif  // JS_SRC_IRREGEXP_REGEXPAST_H_
