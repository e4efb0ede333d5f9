/*
 * Builds the nodes of a pattern's syntax tree in a zone, computes the code point ranges of
 * character classes, and prints and walks finished trees. Constructors derive each node's minimum
 * and maximum match length from its children, so a child's lengths must be final before its parent
 * is made. Case-insensitive classes go through ICU sets: ICU proposes candidates and a folding
 * function, one for each mode, decides which of them count. Accept dispatches on the node kind to
 * a visitor, and the depth check is such a visitor, using its own recursion to measure whether the
 * tree fits the stack.
 */
#include "js/src/irregexp/RegExpAst.h"

#include <stdio.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>

#include <algorithm>
#include <mutex>

#include "platform/hlvglue/Assertions.h"

namespace js::irregexp {

// Compares against the room left instead of adding first, since a signed overflow would be
// undefined. Meant for operands that are not negative; an infinite operand gives infinity.
int32_t SaturatingAdd(int32_t aA, int32_t aB) {
  if (kInfinity - aA < aB) {
    return kInfinity;
  }
  return aA + aB;
}

int32_t SaturatingMultiply(int32_t aCount, int32_t aLength) {
  // Also keeps 0 away from the division below. A count of 0 gives 0 even for an unbounded length,
  // so x{0} has maximum 0.
  if (aCount <= 0) {
    return aCount * aLength;
  }
  // With an infinite count, a length of 0 stays 0, 1 gives exactly kInfinity and 2 saturates,
  // because 2 > kInfinity / kInfinity.
  if (aLength > kInfinity / aCount) {
    return kInfinity;
  }
  return aCount * aLength;
}

// Needs at least one alternative, as the bounds start from the first. For a|bcd they become 1 and
// 3.
SyntaxNode* NewDisjunction(Zone* aZone, NodeList* aAlternatives) {
  SyntaxNode* node = aZone->Make<SyntaxNode>(SyntaxKind::Disjunction);
  node->list = aAlternatives;
  node->minLength = (*aAlternatives)[0]->minLength;
  node->maxLength = (*aAlternatives)[0]->maxLength;
  for (int32_t i = 1; i < aAlternatives->length(); ++i) {
    node->minLength = std::min(node->minLength, (*aAlternatives)[i]->minLength);
    node->maxLength = std::max(node->maxLength, (*aAlternatives)[i]->maxLength);
  }
  return node;
}

SyntaxNode* NewAlternative(Zone* aZone, NodeList* aTerms) {
  SyntaxNode* node = aZone->Make<SyntaxNode>(SyntaxKind::Alternative);
  node->list = aTerms;
  for (SyntaxNode* term : *aTerms) {
    node->minLength = SaturatingAdd(node->minLength, term->minLength);
    node->maxLength = SaturatingAdd(node->maxLength, term->maxLength);
  }
  return node;
}

SyntaxNode* NewAssertion(Zone* aZone, AssertionType aType) {
  SyntaxNode* node = aZone->Make<SyntaxNode>(SyntaxKind::Assertion);
  node->assertionType = int32_t(aType);
  return node;
}

// Lengths are in UTF-16 units: a code point takes one unit, or two as a surrogate pair, unless a
// flag rules one of these out.
static void SetClassLengths(SyntaxNode* aNode) {
  aNode->minLength = (aNode->classFlags & kClassPairsOnly) ? 2 : 1;
  aNode->maxLength = (aNode->classFlags & kClassSingleUnitOnly) ? 1 : 2;
}

SyntaxNode* NewClassRanges(Zone* aZone, RangeList* aRanges, int32_t aFlags) {
  SyntaxNode* node = aZone->Make<SyntaxNode>(SyntaxKind::ClassRanges);
  node->ranges = aRanges;
  node->classFlags = aFlags;
  // An empty list is turned into the full range with the negation flipped, so later code meets no
  // empty list: [] becomes "not everything" and matches nothing, [^] becomes "everything". The
  // range is added to the caller's own list.
  if (aRanges->isEmpty()) {
    aRanges->Add(CodePointRange{0, kMaxCodePoint}, aZone);
    node->classFlags ^= kClassNegated;
  }
  // A case-folded class whose ranges all start at 0x10000 or above can match surrogate pairs only,
  // which raises its minimum length to 2. A negated class is left out because its ranges name what
  // it does not match.
  if ((node->classFlags & kClassCaseFolded) &&
      !(node->classFlags & (kClassNegated | kClassPairsOnly))) {
    bool allPairs = true;
    for (const CodePointRange& r : *aRanges) {
      allPairs = allPairs && r.from >= 0x10000;
    }
    if (allPairs) {
      node->classFlags |= kClassPairsOnly;
    }
  }
  // Comes last because the lengths depend on the flags settled above.
  SetClassLengths(node);
  return node;
}

// Records only the letter; ClassRangesOf fills in the ranges when they are first asked for.
SyntaxNode* NewStandardClass(Zone* aZone, char aLetter) {
  SyntaxNode* node = aZone->Make<SyntaxNode>(SyntaxKind::ClassRanges);
  node->standardClass = aLetter;
  SetClassLengths(node);
  return node;
}

// aRanges must not be null, though it may be empty; aStrings may be null. Ranges give 1..2 units
// and strings widen that: ranges plus a string of three units give 1..3.
SyntaxNode* NewClassSetOperand(Zone* aZone, RangeList* aRanges, ClassStrings* aStrings) {
  SyntaxNode* node = aZone->Make<SyntaxNode>(SyntaxKind::ClassSetOperand);
  node->ranges = aRanges;
  node->strings = aStrings;
  if (!aRanges->isEmpty()) {
    node->minLength = 1;
    node->maxLength = 2;
  }
  if (aStrings && !aStrings->isEmpty()) {
    for (const ClassString& s : *aStrings) {
      node->minLength = std::min(node->minLength, s.node->minLength);
      node->maxLength = std::max(node->maxLength, s.node->maxLength);
    }
  }
  return node;
}

SyntaxNode* NewClassSetExpression(Zone* aZone, ClassSetOperation aOp, bool aNegated,
                                  bool aMayContainStrings, NodeList* aOperands) {
  SyntaxNode* node = aZone->Make<SyntaxNode>(SyntaxKind::ClassSetExpression);
  node->operation = int32_t(aOp);
  node->negated = aNegated;
  node->mayContainStrings = aMayContainStrings;
  node->list = aOperands;
  // A negated expression matches single code points, so two units are enough whatever the operands
  // hold.
  if (aNegated) {
    node->maxLength = 2;
  } else {
    // The longest operand bounds every operation, since intersection and subtraction yield nothing
    // that is not in an operand.
    for (SyntaxNode* op : *aOperands) {
      node->maxLength = std::max(node->maxLength, op->maxLength);
    }
  }
  return node;
}

// Expressed as a union with one empty operand, so that the operand list itself is not empty.
SyntaxNode* NewEmptyClassSetExpression(Zone* aZone, bool aNegated) {
  RangeList* ranges = aZone->Make<RangeList>();
  SyntaxNode* operand = NewClassSetOperand(aZone, ranges, nullptr);
  NodeList* operands = aZone->Make<NodeList>(aZone, 1);
  operands->Add(operand, aZone);
  return NewClassSetExpression(aZone, ClassSetOperation::Union, aNegated, false, operands);
}

// Keeps the pointer without copying, so the characters must live as long as the tree.
SyntaxNode* NewLiteral(Zone* aZone, const char16_t* aChars, int32_t aLength) {
  SyntaxNode* node = aZone->Make<SyntaxNode>(SyntaxKind::Literal);
  node->chars = aChars;
  node->length = aLength;
  node->minLength = node->maxLength = aLength;
  return node;
}

SyntaxNode* NewText(Zone* aZone) {
  SyntaxNode* node = aZone->Make<SyntaxNode>(SyntaxKind::Text);
  node->list = aZone->Make<NodeList>(aZone, 2);
  return node;
}

// A text's length counts positions, with a class as one, while the minimum and maximum count
// units. The literal "ab" and a class of 1..2 units add 3 to the length, 3 to the minimum and 4 to
// the maximum.
void AddToText(SyntaxNode* aText, SyntaxNode* aElement, Zone* aZone) {
  switch (aElement->kind) {
    case SyntaxKind::Literal:
      aText->list->Add(aElement, aZone);
      aText->length = SaturatingAdd(aText->length, aElement->length);
      break;
    case SyntaxKind::ClassRanges:
      aText->list->Add(aElement, aZone);
      aText->length = SaturatingAdd(aText->length, 1);
      break;
    case SyntaxKind::Text:
      for (SyntaxNode* e : *aElement->list) {
        AddToText(aText, e, aZone);
      }
      // Nested texts are flattened, and the recursive calls have already added each element's
      // bounds; going on to the lines below would add them twice.
      return;
    default:
      HLV_CRASH("unreachable code");
  }
  aText->minLength = SaturatingAdd(aText->minLength, aElement->minLength);
  aText->maxLength = SaturatingAdd(aText->maxLength, aElement->maxLength);
}

// Multiplies the body's bounds by the repeat counts: a body of 1..2 units repeated 2 to 3 times
// gives 2..6.
SyntaxNode* NewQuantifier(Zone* aZone, int32_t aMin, int32_t aMax, QuantifierType aType,
                          int32_t aIndex, SyntaxNode* aBody) {
  SyntaxNode* node = aZone->Make<SyntaxNode>(SyntaxKind::Quantifier);
  node->min = aMin;
  node->max = aMax;
  node->quantifierType = int32_t(aType);
  node->index = aIndex;
  node->body = aBody;
  node->minLength = SaturatingMultiply(aMin, aBody->minLength);
  node->maxLength = SaturatingMultiply(aMax, aBody->maxLength);
  return node;
}

// Made without a body, so the node can be referred to while its contents are still being parsed.
// SetCaptureBody must follow before a parent reads the lengths or the tree is printed or walked.
SyntaxNode* NewCapture(Zone* aZone, int32_t aIndex) {
  SyntaxNode* node = aZone->Make<SyntaxNode>(SyntaxKind::Capture);
  node->index = aIndex;
  return node;
}

void SetCaptureBody(SyntaxNode* aCapture, SyntaxNode* aBody) {
  aCapture->body = aBody;
  aCapture->minLength = aBody->minLength;
  aCapture->maxLength = aBody->maxLength;
}

SyntaxNode* NewGroup(Zone* aZone, SyntaxNode* aBody, RegExpFlags aFlags) {
  SyntaxNode* node = aZone->Make<SyntaxNode>(SyntaxKind::Group);
  node->body = aBody;
  node->flags = aFlags;
  node->minLength = aBody->minLength;
  node->maxLength = aBody->maxLength;
  return node;
}

// The body's lengths are not taken over, because a lookaround consumes nothing. An aType of 0
// looks ahead, anything else behind.
SyntaxNode* NewLookaround(Zone* aZone, SyntaxNode* aBody, bool aPositive, int32_t aCaptureCount,
                          int32_t aCaptureFrom, int32_t aType, int32_t aIndex) {
  SyntaxNode* node = aZone->Make<SyntaxNode>(SyntaxKind::Lookaround);
  node->body = aBody;
  node->positive = aPositive;
  node->captureCount = aCaptureCount;
  node->captureFrom = aCaptureFrom;
  node->lookaroundType = aType;
  node->index = aIndex;
  return node;
}

// A null capture leaves the list empty.
SyntaxNode* NewBackReference(Zone* aZone, SyntaxNode* aCapture) {
  SyntaxNode* node = aZone->Make<SyntaxNode>(SyntaxKind::BackReference);
  node->captures = aZone->Make<NodeList>(aZone, 1);
  if (aCapture) {
    node->captures->Add(aCapture, aZone);
  }
  // The length of the captured text is not known from the tree node, which may not have its body
  // yet, so no upper bound is given.
  node->maxLength = kInfinity;
  return node;
}

SyntaxNode* NewEmpty(Zone* aZone) { return aZone->Make<SyntaxNode>(SyntaxKind::Empty); }

// True means that a match can begin only at the start of the input; false may also mean "not
// known". The budget limits the recursion depth, and running out of it gives the cautious answer
// false.
bool SyntaxNode::anchorsAtStart(int32_t aBudget) const {
  if (aBudget < 0) {
    return false;
  }
  switch (kind) {
    // One alternative without the anchor is enough to let a match begin elsewhere.
    case SyntaxKind::Disjunction:
      for (SyntaxNode* alt : *list) {
        if (!alt->anchorsAtStart(aBudget - 1)) {
          return false;
        }
      }
      return true;
    case SyntaxKind::Alternative:
      for (SyntaxNode* term : *list) {
        if (term->anchorsAtStart(aBudget - 1)) {
          return true;
        }
        // Terms that cannot consume anything are stepped over, so an anchor behind a lookahead is
        // still found. After a term that may consume, as in a?^, the search gives up.
        if (term->maxLength != 0) {
          return false;
        }
      }
      return false;
    case SyntaxKind::Assertion:
      // The multiline form of ^ is a separate assertion type and does not count.
      return assertionType == int32_t(AssertionType::StartOfInput);
    case SyntaxKind::Capture:
    case SyntaxKind::Group:
      return body->anchorsAtStart(aBudget - 1);
    case SyntaxKind::Lookaround:
      // Only a positive lookahead pins the position where it stands; a negative one or a
      // lookbehind proves nothing here.
      return positive && lookaroundType == 0 && body->anchorsAtStart(aBudget - 1);
    default:
      return false;
  }
}

// Mirrors anchorsAtStart but goes through a sequence from its last term. Lookarounds fall under
// the default and give false, as do quantifiers.
bool SyntaxNode::anchorsAtEnd(int32_t aBudget) const {
  if (aBudget < 0) {
    return false;
  }
  switch (kind) {
    case SyntaxKind::Disjunction:
      for (SyntaxNode* alt : *list) {
        if (!alt->anchorsAtEnd(aBudget - 1)) {
          return false;
        }
      }
      return true;
    case SyntaxKind::Alternative:
      for (int32_t i = list->length() - 1; i >= 0; --i) {
        SyntaxNode* term = (*list)[i];
        if (term->anchorsAtEnd(aBudget - 1)) {
          return true;
        }
        if (term->maxLength != 0) {
          return false;
        }
      }
      return false;
    case SyntaxKind::Assertion:
      return assertionType == int32_t(AssertionType::EndOfInput);
    case SyntaxKind::Capture:
    case SyntaxKind::Group:
      return body->anchorsAtEnd(aBudget - 1);
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Range lists.

namespace {

// Boundary tables: pairs (first, last + 1), closed by 0x110000.
const uint32_t kSpaceTable[] = {0x09,   0x0E,   0x20,   0x21,   0xA0,   0xA1,   0x1680,
                                0x1681, 0x2000, 0x200B, 0x2028, 0x202A, 0x202F, 0x2030,
                                0x205F, 0x2060, 0x3000, 0x3001, 0xFEFF, 0xFF00, 0x110000};
// The digits, A to Z, the underscore, and a to z.
const uint32_t kWordTable[] = {0x30, 0x3A, 0x41, 0x5B, 0x5F, 0x60, 0x61, 0x7B, 0x110000};
const uint32_t kDigitTable[] = {0x30, 0x3A, 0x110000};
// Line feed, carriage return, U+2028 and U+2029.
const uint32_t kLineTable[] = {0x0A, 0x0B, 0x0D, 0x0E, 0x2028, 0x202A, 0x110000};

// The loop condition stops before the lone closing value. For the digit table it runs once and
// adds 0x30 to 0x39.
template <size_t N>
void AddTable(const uint32_t (&aTable)[N], RangeList* aRanges, Zone* aZone) {
  for (size_t i = 0; i + 1 < N; i += 2) {
    aRanges->Add(CodePointRange{aTable[i], aTable[i + 1] - 1}, aZone);
  }
}

// Adds the gaps between the table's ranges. The digit table gives 0 to 0x2F and 0x3A to
// kMaxCodePoint.
template <size_t N>
void AddTableComplement(const uint32_t (&aTable)[N], RangeList* aRanges, Zone* aZone) {
  uint32_t last = 0;
  for (size_t i = 0; i + 1 < N; i += 2) {
    // Skips an empty gap; for a table starting at 0, the subtraction would otherwise wrap around.
    if (aTable[i] > last) {
      aRanges->Add(CodePointRange{last, aTable[i] - 1}, aZone);
    }
    last = aTable[i + 1];
  }
  if (last <= kMaxCodePoint) {
    aRanges->Add(CodePointRange{last, kMaxCodePoint}, aZone);
  }
}

icu::UnicodeSet ToSet(const RangeList* aRanges) {
  icu::UnicodeSet set;
  for (const CodePointRange& r : *aRanges) {
    set.add(UChar32(r.from), UChar32(r.to));
  }
  return set;
}

// Replaces the list's contents. Having passed through a set, the ranges come back sorted, disjoint
// and not adjacent, which NegateRanges relies on.
void FromSet(const icu::UnicodeSet& aSet, RangeList* aRanges, Zone* aZone) {
  aRanges->Clear();
  for (int32_t i = 0; i < aSet.getRangeCount(); ++i) {
    aRanges->Add(CodePointRange{uint32_t(aSet.getRangeStart(i)), uint32_t(aSet.getRangeEnd(i))},
                 aZone);
  }
}

// Characters whose equivalents the non-unicode case-insensitive mode does not use.
const icu::UnicodeSet& CaseFoldExcludedSet() {
  // Built once, on first use, and kept for the life of the process; freezing makes it immutable,
  // so threads can share it.
  static icu::UnicodeSet* sSet = [] {
    auto* set = new icu::UnicodeSet();
    const UChar32 singles[] = {0xDF,   0x17F,  0x390,  0x3B0,  0x3F4,  0x1E9E, 0x1FB3,
                               0x1FBC, 0x1FC3, 0x1FCC, 0x1FD3, 0x1FE3, 0x1FF3, 0x1FFC,
                               0x2126, 0x212A, 0x212B, 0xFB05, 0xFB06};
    for (UChar32 c : singles) {
      set->add(c);
    }
    set->add(0x1F80, 0x1FAF);
    set->freeze();
    return set;
  }();
  return *sSet;
}

// Adds to aSet every code point equivalent to a member under aKey.
template <typename Key>
void CloseOver(icu::UnicodeSet* aSet, Key aKey) {
  // ICU's closure only proposes candidates, and the key decides. For a set holding 'k' it proposes
  // 'K' and U+212A: SimpleFold maps U+212A to 'k' and accepts it, while CanonicalizeNonUnicode
  // leaves U+212A unchanged and rejects it.
  icu::UnicodeSet closed(*aSet);
  closed.closeOver(USET_CASE_INSENSITIVE);
  closed.removeAllStrings();
  // The closure joins these pairs only through their full foldings, which it drops with the
  // strings; the key decides whether they are equivalent.
  static const UChar32 kFullFoldPairs[][2] = {{0x390, 0x1FD3}, {0x3B0, 0x1FE3}, {0xFB05, 0xFB06}};
  for (const auto& pair : kFullFoldPairs) {
    if (aSet->contains(pair[0]) || aSet->contains(pair[1])) {
      closed.add(pair[0]);
      closed.add(pair[1]);
    }
  }
  icu::UnicodeSet added(closed);
  // Members are in the set already, so only the newcomers are tested.
  added.removeAll(*aSet);
  // Accepted characters are collected apart, so that one newcomer cannot vouch for another: each
  // must share its key with an original member.
  icu::UnicodeSet keep;
  for (int32_t i = 0; i < added.getRangeCount(); ++i) {
    for (UChar32 d = added.getRangeStart(i); d <= added.getRangeEnd(i); ++d) {
      // The candidate's own small closure is searched for partners, which avoids going through the
      // whole set for each candidate.
      icu::UnicodeSet around{d, d};
      around.closeOver(USET_CASE_INSENSITIVE);
      around.removeAllStrings();
      for (const auto& pair : kFullFoldPairs) {
        if (d == pair[0] || d == pair[1]) {
          around.add(pair[0]);
          around.add(pair[1]);
        }
      }
      const uint32_t key = aKey(uint32_t(d));
      bool equivalent = false;
      for (int32_t j = 0; j < around.getRangeCount() && !equivalent; ++j) {
        for (UChar32 c = around.getRangeStart(j); c <= around.getRangeEnd(j); ++c) {
          if (c != d && aSet->contains(c) && aKey(uint32_t(c)) == key) {
            equivalent = true;
            break;
          }
        }
      }
      if (equivalent) {
        keep.add(d);
      }
    }
  }
  aSet->addAll(keep);
}

}  // namespace

// The key for unicode mode. The ICU call maps one code point to one code point, so U+00DF stays
// itself instead of becoming "ss".
uint32_t SimpleFold(uint32_t aCodePoint) {
  // Simple foldings that the case data gained after the ICU version we link against: each of
  // these had only a full folding, shared with the character it now folds to.
  switch (aCodePoint) {
    case 0x1FD3:
      return 0x390;
    case 0x1FE3:
      return 0x3B0;
    case 0xFB05:
      return 0xFB06;
    default:
      return uint32_t(u_foldCase(UChar32(aCodePoint), U_FOLD_CASE_DEFAULT));
  }
}

// The key for the non-unicode mode, built on upper-casing rather than folding: two characters are
// equivalent when their results are equal.
uint32_t CanonicalizeNonUnicode(uint32_t aCodePoint) {
  if (aCodePoint < 128) {
    return (aCodePoint >= 'a' && aCodePoint <= 'z') ? aCodePoint - 32 : aCodePoint;
  }
  if (CaseFoldExcludedSet().contains(UChar32(aCodePoint))) {
    return aCodePoint;
  }
  const uint32_t upper = uint32_t(u_toupper(UChar32(aCodePoint)));
  // A non-ASCII character must not become an ASCII one: U+0131 upper-cases to 'I' and so stays
  // itself. Code points above 0xFFFF are left alone, as this mode compares single 16-bit units.
  if (upper < 128 || upper > 0xFFFF || aCodePoint > 0xFFFF) {
    return aCodePoint;
  }
  return upper;
}

// Sorts the list and merges in place what overlaps or touches. {5,9}, {1,3}, {4,4} become the
// single range {1,9}.
void CanonicalizeRanges(RangeList* aRanges) {
  if (aRanges->length() <= 1) {
    return;
  }
  std::sort(aRanges->begin(), aRanges->end(),
            [](const CodePointRange& a, const CodePointRange& b) { return a.from < b.from; });
  int32_t out = 0;
  for (int32_t i = 1; i < aRanges->length(); ++i) {
    CodePointRange& last = (*aRanges)[out];
    const CodePointRange r = (*aRanges)[i];
    if (r.from <= last.to + 1) {
      // The maximum matters when the next range lies inside the last one: {2,3} after {1,9} must
      // not shorten it.
      last.to = std::max(last.to, r.to);
    } else {
      (*aRanges)[++out] = r;
    }
  }
  // Cuts off the leftover entries behind the merged ones.
  aRanges->Rewind(out + 1);
}

// The input must be sorted with gaps between its ranges, as CanonicalizeRanges leaves it;
// otherwise ranges with their ends reversed would come out. aOut must be another list, as it grows
// while the input is read. {0,9}, {20,29} give {10,19} and {30,kMaxCodePoint}; an empty input
// gives the full range.
void NegateRanges(const RangeList* aRanges, RangeList* aOut, Zone* aZone) {
  uint32_t from = 0;
  int32_t i = 0;
  // Handled apart, since the loop would compute 0 - 1 for the end of the gap before such a range.
  if (!aRanges->isEmpty() && (*aRanges)[0].from == 0) {
    from = (*aRanges)[0].to + 1;
    i = 1;
  }
  for (; i < aRanges->length(); ++i) {
    aOut->Add(CodePointRange{from, (*aRanges)[i].from - 1}, aZone);
    from = (*aRanges)[i].to + 1;
  }
  if (from <= kMaxCodePoint) {
    aOut->Add(CodePointRange{from, kMaxCodePoint}, aZone);
  }
}

// Appends without merging, so a list that already had ranges may need CanonicalizeRanges
// afterwards. The case flag affects only 'w' and 'W', and an unknown letter adds nothing.
void AddStandardClass(char aLetter, RangeList* aRanges, bool aAddCaseEquivalents, Zone* aZone) {
  switch (aLetter) {
    case '*':
      aRanges->Add(CodePointRange{0, kMaxCodePoint}, aZone);
      break;
    case 'd':
      AddTable(kDigitTable, aRanges, aZone);
      break;
    case 'D':
      AddTableComplement(kDigitTable, aRanges, aZone);
      break;
    case 'n':
      AddTable(kLineTable, aRanges, aZone);
      break;
    case '.':
      AddTableComplement(kLineTable, aRanges, aZone);
      break;
    case 's':
      AddTable(kSpaceTable, aRanges, aZone);
      break;
    case 'S':
      AddTableComplement(kSpaceTable, aRanges, aZone);
      break;
    case 'w':
    case 'W':
      if (!aAddCaseEquivalents) {
        if (aLetter == 'w') {
          AddTable(kWordTable, aRanges, aZone);
        } else {
          AddTableComplement(kWordTable, aRanges, aZone);
        }
      } else {
        RangeList* word = aZone->Make<RangeList>(aZone, 2);
        AddTable(kWordTable, word, aZone);
        // The closure adds U+017F and U+212A, which fold to 's' and 'k'. It has to come before the
        // negation: closing the complement instead would pull 's' and 'k' into \W through those
        // two characters.
        AddUnicodeCaseEquivalents(word, aZone);
        RangeList* result = word;
        if (aLetter == 'W') {
          result = aZone->Make<RangeList>(aZone, 2);
          NegateRanges(word, result, aZone);
        }
        for (const CodePointRange& r : *result) {
          aRanges->Add(r, aZone);
        }
      }
      break;
    default:
      break;
  }
}

// Expands a standard class on first use and keeps the list on the node, so later callers share it
// and changes made to it persist. Case equivalents are not included.
RangeList* ClassRangesOf(SyntaxNode* aClass, Zone* aZone) {
  if (!aClass->ranges) {
    if (!aClass->standardClass) {
      HLV_CRASH("unreachable code");
    }
    aClass->ranges = aZone->Make<RangeList>(aZone, 2);
    AddStandardClass(aClass->standardClass, aClass->ranges, false, aZone);
  }
  return aClass->ranges;
}

void AddUnicodeCaseEquivalents(RangeList* aRanges, Zone* aZone) {
  icu::UnicodeSet set = ToSet(aRanges);
  CloseOver(&set, SimpleFold);
  FromSet(set, aRanges, aZone);
}

// Excluded characters match only themselves in this mode. They are taken out before the closure so
// that they bring in no others, removed again afterwards in case others brought them in, and the
// original ones are then put back. 's' gains 'S' but not U+017F, and U+212A alone stays alone.
void AddCaseEquivalents(RangeList* aRanges, Zone* aZone) {
  icu::UnicodeSet set = ToSet(aRanges);
  icu::UnicodeSet excluded(set);
  excluded.retainAll(CaseFoldExcludedSet());
  set.removeAll(CaseFoldExcludedSet());
  CloseOver(&set, CanonicalizeNonUnicode);
  set.removeAll(CaseFoldExcludedSet());
  set.addAll(excluded);
  FromSet(set, aRanges, aZone);
}

// A linear search, so the list need not be sorted.
bool RangesContain(const RangeList* aRanges, uint32_t aCodePoint) {
  for (const CodePointRange& r : *aRanges) {
    if (aCodePoint >= r.from && aCodePoint <= r.to) {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Printing.

namespace {

void PrintUnit(std::string& aOut, uint32_t aUnit) {
  if (aUnit >= 0x20 && aUnit < 0x7F && aUnit != '\'' && aUnit != '\\') {
    aOut += char(aUnit);
  } else {
    char buf[16];
    snprintf(buf, sizeof(buf), "\\u{%X}", aUnit);
    aOut += buf;
  }
}

void PrintRanges(std::string& aOut, const RangeList* aRanges) {
  for (const CodePointRange& r : *aRanges) {
    PrintUnit(aOut, r.from);
    if (r.to != r.from) {
      aOut += '-';
      PrintUnit(aOut, r.to);
    }
  }
}

// Writes the tree in prefix form: a disjunction of the literals a and b prints as (| 'a' 'b').
void Print(std::string& aOut, const SyntaxNode* aNode) {
  switch (aNode->kind) {
    case SyntaxKind::Disjunction:
    case SyntaxKind::Alternative:
    case SyntaxKind::Text:
      aOut += aNode->kind == SyntaxKind::Disjunction ? "(|"
              : aNode->kind == SyntaxKind::Text      ? "(text"
                                                     : "(seq";
      for (const SyntaxNode* n : *aNode->list) {
        aOut += ' ';
        Print(aOut, n);
      }
      aOut += ')';
      return;
    case SyntaxKind::Assertion: {
      // Indexed by the assertion type, so the order must follow the values of that enumeration;
      // the operation and quantifier names further down depend on theirs in the same way.
      static const char* const kNames[] = {"^m", "^", "$m", "$", "\\Z", "\\b", "\\B"};
      aOut += '@';
      aOut += kNames[aNode->assertionType];
      return;
    }
    case SyntaxKind::ClassRanges:
      aOut += (aNode->classFlags & kClassNegated) ? "[^" : "[";
      // A standard class prints as its letter until ClassRangesOf has expanded it, and as ranges
      // from then on.
      if (aNode->ranges) {
        PrintRanges(aOut, aNode->ranges);
      } else {
        aOut += '\\';
        aOut += aNode->standardClass;
      }
      aOut += ']';
      return;
    case SyntaxKind::ClassSetOperand:
      aOut += "(operand [";
      PrintRanges(aOut, aNode->ranges);
      aOut += ']';
      if (aNode->strings) {
        for (const ClassString& s : *aNode->strings) {
          aOut += " '";
          for (uint32_t cp : *s.codePoints) {
            PrintUnit(aOut, cp);
          }
          aOut += '\'';
        }
      }
      aOut += ')';
      return;
    case SyntaxKind::ClassSetExpression: {
      static const char* const kOps[] = {"union", "and", "minus"};
      aOut += '(';
      aOut += kOps[aNode->operation];
      if (aNode->negated) {
        aOut += " ^";
      }
      for (const SyntaxNode* n : *aNode->list) {
        aOut += ' ';
        Print(aOut, n);
      }
      aOut += ')';
      return;
    }
    case SyntaxKind::Literal:
      aOut += '\'';
      for (int32_t i = 0; i < aNode->length; ++i) {
        PrintUnit(aOut, aNode->chars[i]);
      }
      aOut += '\'';
      return;
    case SyntaxKind::Quantifier: {
      char buf[64];
      static const char* const kTypes[] = {"greedy", "lazy", "possessive"};
      if (aNode->max == kInfinity) {
        snprintf(buf, sizeof(buf), "(* %d inf %s ", aNode->min, kTypes[aNode->quantifierType]);
      } else {
        snprintf(buf, sizeof(buf), "(* %d %d %s ", aNode->min, aNode->max,
                 kTypes[aNode->quantifierType]);
      }
      aOut += buf;
      Print(aOut, aNode->body);
      aOut += ')';
      return;
    }
    case SyntaxKind::Capture:
      aOut += "(cap " + std::to_string(aNode->index);
      if (aNode->name) {
        aOut += " <";
        for (int32_t i = 0; i < aNode->nameLength; ++i) {
          PrintUnit(aOut, aNode->name[i]);
        }
        aOut += '>';
      }
      aOut += ' ';
      Print(aOut, aNode->body);
      aOut += ')';
      return;
    case SyntaxKind::Group: {
      char buf[32];
      snprintf(buf, sizeof(buf), "(group %02x ", aNode->flags);
      aOut += buf;
      Print(aOut, aNode->body);
      aOut += ')';
      return;
    }
    case SyntaxKind::Lookaround:
      aOut += aNode->lookaroundType ? "(<" : "(>";
      aOut += aNode->positive ? "= " : "! ";
      Print(aOut, aNode->body);
      aOut += ')';
      return;
    case SyntaxKind::BackReference:
      aOut += "(ref";
      for (const SyntaxNode* c : *aNode->captures) {
        aOut += ' ' + std::to_string(c->index);
      }
      aOut += ')';
      return;
    case SyntaxKind::Empty:
      aOut += "%";
      return;
  }
}

}  // namespace

std::string PrintSyntaxTree(const SyntaxNode* aNode) {
  std::string out;
  Print(out, aNode);
  return out;
}

// Hands back whatever the visitor returns; what the pointer means is up to the visitor. A new kind
// needs a case here as well as a visit method.
void* Accept(SyntaxNode* aNode, SyntaxVisitor* aVisitor, void* aData) {
  switch (aNode->kind) {
    case SyntaxKind::Disjunction:
      return aVisitor->visitDisjunction(aNode, aData);
    case SyntaxKind::Alternative:
      return aVisitor->visitAlternative(aNode, aData);
    case SyntaxKind::Assertion:
      return aVisitor->visitAssertion(aNode, aData);
    case SyntaxKind::ClassRanges:
      return aVisitor->visitClassRanges(aNode, aData);
    case SyntaxKind::ClassSetOperand:
      return aVisitor->visitClassSetOperand(aNode, aData);
    case SyntaxKind::ClassSetExpression:
      return aVisitor->visitClassSetExpression(aNode, aData);
    case SyntaxKind::Literal:
      return aVisitor->visitLiteral(aNode, aData);
    case SyntaxKind::Quantifier:
      return aVisitor->visitQuantifier(aNode, aData);
    case SyntaxKind::Capture:
      return aVisitor->visitCapture(aNode, aData);
    case SyntaxKind::Group:
      return aVisitor->visitGroup(aNode, aData);
    case SyntaxKind::Lookaround:
      return aVisitor->visitLookaround(aNode, aData);
    case SyntaxKind::BackReference:
      return aVisitor->visitBackReference(aNode, aData);
    case SyntaxKind::Empty:
      return aVisitor->visitEmpty(aNode, aData);
    case SyntaxKind::Text:
      return aVisitor->visitText(aNode, aData);
  }
  HLV_CRASH("unreachable code");
}

namespace {

// Null means that the stack ran low and any other pointer means success, so a failure passes up
// through every level and ends the walk at once.
class DepthCheck final : public SyntaxVisitor {
 public:
  explicit DepthCheck(uintptr_t aLimit) : mLimit(aLimit) {}

  // Assumes a stack that grows downwards: the position must stay more than 256 bytes above the
  // limit.
  bool StackOk() const { return CurrentStackPosition() - 256 > mLimit; }
  void* List(SyntaxNode* aNode, void* aData) {
    if (!StackOk()) {
      return nullptr;
    }
    for (SyntaxNode* n : *aNode->list) {
      if (!Accept(n, this, aData)) {
        return nullptr;
      }
    }
    return this;
  }
  void* Body(SyntaxNode* aNode, void* aData) {
    return StackOk() ? Accept(aNode->body, this, aData) : nullptr;
  }
  // Leaves are tested too, since the deepest point of a branch is reached there.
  void* Leaf() { return StackOk() ? this : nullptr; }

  void* visitDisjunction(SyntaxNode* n, void* d) override { return List(n, d); }
  void* visitAlternative(SyntaxNode* n, void* d) override { return List(n, d); }
  void* visitClassSetExpression(SyntaxNode* n, void* d) override { return List(n, d); }
  void* visitQuantifier(SyntaxNode* n, void* d) override { return Body(n, d); }
  void* visitCapture(SyntaxNode* n, void* d) override { return Body(n, d); }
  void* visitGroup(SyntaxNode* n, void* d) override { return Body(n, d); }
  void* visitLookaround(SyntaxNode* n, void* d) override { return Body(n, d); }
  void* visitAssertion(SyntaxNode*, void*) override { return Leaf(); }
  void* visitClassRanges(SyntaxNode*, void*) override { return Leaf(); }
  void* visitClassSetOperand(SyntaxNode*, void*) override { return Leaf(); }
  void* visitLiteral(SyntaxNode*, void*) override { return Leaf(); }
  void* visitBackReference(SyntaxNode*, void*) override { return Leaf(); }
  void* visitEmpty(SyntaxNode*, void*) override { return Leaf(); }
  // No descent is needed: AddToText flattens nested texts, so the list holds just literals and
  // classes.
  void* visitText(SyntaxNode*, void*) override { return Leaf(); }

 private:
  uintptr_t mLimit;
};

}  // namespace

// Nesting counts here, not size: a long flat sequence passes where a few thousand nested groups
// may not. The answer holds for the stack position of this call, with the walk's own frames as the
// measure.
bool SyntaxDepthCheck(SyntaxNode* aRoot, uintptr_t aStackLimit) {
  DepthCheck check(aStackLimit);
  return Accept(aRoot, &check, nullptr) != nullptr;
}

}  // namespace js::irregexp
