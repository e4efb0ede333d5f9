/*
 * Translates a parsed pattern into a backtracking program by walking its syntax tree and calling
 * an emitter. Compile wraps the tree in a search loop, and compile handles each node kind, keeping
 * captures, counters and lookaround state in registers and choice points on the backtrack stack.
 * FirstSet works out which units a node can begin with, which lets guards replace choice points.
 * The members mKnownFirst, mFollowFirst and mChoiceFree carry facts from one step to the next, so
 * the order of calls matters. Running out of registers sets mTooBig, which Compile checks before
 * it finishes the code.
 */
#include "js/src/irregexp/RegExpCompiler.h"

#include <stdlib.h>
#include <string.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "js/src/irregexp/RegExpBytecodeWriter.h"
#include "platform/hlvglue/Assertions.h"

namespace js::irregexp {

RegExpProgram::~RegExpProgram() { free(mCode); }

// Takes ownership of aCode, which must come from malloc because it is released with free, and
// frees the program held before.
void RegExpProgram::Adopt(uint8_t* aCode, uint32_t aLength, int32_t aRegisterCount) {
  free(mCode);
  mCode = aCode;
  mLength = aLength;
  mRegisterCount = aRegisterCount;
}

// ---------------------------------------------------------------------------------------------
// The compiler.

namespace {

// Register numbers are written into 16-bit operands, so this is the end of what an instruction can
// name.
constexpr int32_t kMaxRegister = 0xFFFF;

// A set of code points with the strings of a class-set expression.
struct ClassSetValue {
  icu::UnicodeSet set;
  // Strings of two or more code points (or none), longest first.
  ZoneList<ZoneList<uint32_t>*> strings;
};

bool SameString(const ZoneList<uint32_t>* a, const ZoneList<uint32_t>* b) {
  if (a->length() != b->length()) return false;
  for (int32_t i = 0; i < a->length(); ++i) {
    if ((*a)[i] != (*b)[i]) return false;
  }
  return true;
}
bool HasString(const ZoneList<ZoneList<uint32_t>*>& aList, const ZoneList<uint32_t>* aString) {
  for (const ZoneList<uint32_t>* s : aList) {
    if (SameString(s, aString)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Disjunction rewrites: literal-led alternatives sorted by first character (stable, so the
// leftmost of those sharing a first character still comes first), runs sharing a prefix
// factored (ab|ac|ad becomes a(?:b|c|d)), and runs of one-character literals merged into a class.

SyntaxNode* LeadingLiteral(SyntaxNode* aNode) {
  // An empty literal has no first unit to sort or factor by, so it does not count as leading.
  if (aNode->kind == SyntaxKind::Literal) return aNode->length > 0 ? aNode : nullptr;
  if (aNode->kind == SyntaxKind::Text && !aNode->list->isEmpty() &&
      (*aNode->list)[0]->kind == SyntaxKind::Literal) {
    return (*aNode->list)[0];
  }
  return nullptr;
}

// With aIgnoreCase, 0 means equal under ICU case folding, so a and A fall into the same run.
int CompareFirst(char16_t aA, char16_t aB, bool aIgnoreCase) {
  if (aIgnoreCase) {
    icu::UnicodeString a{UChar(aA)};
    icu::UnicodeString b{UChar(aB)};
    return a.caseCompare(b, U_FOLD_CASE_DEFAULT);
  }
  return aA < aB ? -1 : aA > aB ? 1 : 0;
}

bool SameUnit(char16_t aA, char16_t aB, bool aIgnoreCase) {
  return aA == aB || (aIgnoreCase && CompareFirst(aA, aB, true) == 0);
}

// Returns whether a run of two or more literal-led alternatives was found.
bool SortLiteralRuns(NodeList* aList, bool aIgnoreCase) {
  bool found = false;
  int32_t i = 0;
  const int32_t n = aList->length();
  // An alternative without a leading literal ends a run and keeps its place, since moving others
  // across it could change which alternative wins. In b|a|[xy]|c only b and a are sorted.
  while (i < n) {
    if (!LeadingLiteral((*aList)[i])) {
      i++;
      continue;
    }
    int32_t end = i + 1;
    while (end < n && LeadingLiteral((*aList)[end])) end++;
    if (end - i >= 2) {
      found = true;
      // Read forwards, alternatives with different first units cannot both match at one position,
      // so their relative order does not show. Those with the same first unit must keep theirs,
      // hence the stable sort.
      std::stable_sort(aList->begin() + i, aList->begin() + end,
                       [aIgnoreCase](SyntaxNode* a, SyntaxNode* b) {
                         return CompareFirst(LeadingLiteral(a)->chars[0],
                                             LeadingLiteral(b)->chars[0], aIgnoreCase) < 0;
                       });
    }
    i = end;
  }
  return found;
}

// Expects sorted input, as it only joins neighbours with the same first unit. foobar|foobaz|foo
// starts with prefix 3, the shortest length, finds all three units equal, and becomes
// foo(?:bar|baz|) with the suffixes in their old order.
void FactorPrefixes(Zone* aZone, NodeList* aList, bool aIgnoreCase) {
  int32_t write = 0;
  int32_t i = 0;
  const int32_t n = aList->length();
  while (i < n) {
    SyntaxNode* first = LeadingLiteral((*aList)[i]);
    if (!first) {
      (*aList)[write++] = (*aList)[i++];
      continue;
    }
    const char16_t common = first->chars[0];
    int32_t prefix = first->length;
    int32_t end = i + 1;
    while (end < n) {
      SyntaxNode* lit = LeadingLiteral((*aList)[end]);
      if (!lit || !SameUnit(lit->chars[0], common, aIgnoreCase)) break;
      prefix = std::min(prefix, lit->length);
      end++;
    }
    // One or two alternatives sharing a unit are copied through unchanged. write never gets ahead
    // of i, so the list can be compacted in place.
    if (end - i < 3) {
      while (i < end) (*aList)[write++] = (*aList)[i++];
      continue;
    }
    // Each later literal is compared with the first one, and a mismatch at p cuts the prefix to p.
    // It starts at index 1 because unit 0 was compared when the run was collected.
    for (int32_t k = i + 1; k < end && prefix > 1; ++k) {
      SyntaxNode* lit = LeadingLiteral((*aList)[k]);
      for (int32_t p = 1; p < prefix; ++p) {
        if (!SameUnit(first->chars[p], lit->chars[p], aIgnoreCase)) {
          prefix = p;
          break;
        }
      }
    }
    NodeList* suffixes = aZone->Make<NodeList>(aZone, end - i);
    for (int32_t k = i; k < end; ++k) {
      SyntaxNode* alt = (*aList)[k];
      SyntaxNode* lit = LeadingLiteral(alt);
      if (alt->kind == SyntaxKind::Literal) {
        // An alternative that is the prefix itself still has to be able to match, so it leaves an
        // Empty node and not a gap.
        suffixes->Add(lit->length == prefix
                          ? NewEmpty(aZone)
                          : NewLiteral(aZone, lit->chars + prefix, lit->length - prefix),
                      aZone);
        continue;
      }
      SyntaxNode* text = NewText(aZone);
      if (lit->length > prefix) {
        AddToText(text, NewLiteral(aZone, lit->chars + prefix, lit->length - prefix), aZone);
      }
      for (int32_t e = 1; e < alt->list->length(); ++e) AddToText(text, (*alt->list)[e], aZone);
      suffixes->Add(text->list->isEmpty() ? NewEmpty(aZone) : text, aZone);
    }
    // The inner disjunction is rewritten in its turn when compile reaches it, so the b|c|d left
    // over from ab|ac|ad ends as a single class.
    NodeList* pair = aZone->Make<NodeList>(aZone, 2);
    pair->Add(NewLiteral(aZone, first->chars, prefix), aZone);
    pair->Add(NewDisjunction(aZone, suffixes), aZone);
    (*aList)[write++] = NewAlternative(aZone, pair);
    i = end;
  }
  aList->Rewind(write);
}

// Joining is free of ordering concerns because each alternative in the run takes exactly one unit.
// Only neighbours are joined: a|b|cd|e becomes [ab]|cd|e.
void MergeSingleCharacters(Zone* aZone, NodeList* aList, RegExpFlags aFlags) {
  auto single = [](SyntaxNode* aNode) {
    return aNode->kind == SyntaxKind::Literal && aNode->length == 1;
  };
  int32_t write = 0;
  int32_t i = 0;
  const int32_t n = aList->length();
  while (i < n) {
    if (!single((*aList)[i])) {
      (*aList)[write++] = (*aList)[i++];
      continue;
    }
    int32_t end = i + 1;
    bool trail = (*aList)[i]->chars[0] >= 0xDC00 && (*aList)[i]->chars[0] <= 0xDFFF;
    while (end < n && single((*aList)[end])) {
      const char16_t c = (*aList)[end]->chars[0];
      trail = trail || (c >= 0xDC00 && c <= 0xDFFF);
      end++;
    }
    if (end - i == 1) {
      (*aList)[write++] = (*aList)[i++];
      continue;
    }
    RangeList* ranges = aZone->Make<RangeList>(aZone, 2);
    for (int32_t k = i; k < end; ++k) {
      const char16_t c = (*aList)[k]->chars[0];
      ranges->Add(CodePointRange{c, c}, aZone);
    }
    (*aList)[write++] =
        NewClassRanges(aZone, ranges, IsUnicodeMode(aFlags) && trail ? kClassSplitSurrogate : 0);
    i = end;
  }
  aList->Rewind(write);
}

// Changes aList itself, so a body compiled several times meets the rewritten list. Merging has to
// come last: in a|b|bc|bd it would otherwise turn a|b into a class and hide b from the factoring,
// which gives a|b(?:|c|d).
void RewriteDisjunction(Zone* aZone, NodeList* aList, RegExpFlags aFlags) {
  const bool ignoreCase = (aFlags & kIgnoreCase) != 0;
  if (SortLiteralRuns(aList, ignoreCase)) {
    FactorPrefixes(aZone, aList, ignoreCase);
  }
  MergeSingleCharacters(aZone, aList, aFlags);
}

class Compiler {
 public:
  // Registers 2n and 2n+1 belong to capture n, with n = 0 for the whole match. Three captures use
  // 0 to 7, and the first register handed out for other purposes is 8.
  Compiler(Zone* aZone, int32_t aCaptureCount, RegExpFlags aFlags,
           const RegExpCompileOptions& aOptions, RegExpEmitter& aEmitter)
      : mE(aEmitter),
        mZone(aZone),
        mFlags(aFlags),
        mOneByte(aOptions.oneByte),
        mOptions(aOptions),
        mNextRegister(2 * (aCaptureCount + 1)) {
    if (mNextRegister > kMaxRegister) mTooBig = true;
  }

  // The emitted program runs in this order: the bottom backtrack target, the optional scan, the
  // attempt with its choice point, acceptance, the step to the next start, the final failure, and
  // last the undo stubs.
  CompileStatus Compile(SyntaxNode* aTree, RegExpProgram* aProgram) {
    if (mTooBig) return CompileStatus::TooBig;
    RegExpLabel failAll, start, next;
    // This is the lowest entry on the backtrack stack, so running out of choice points ends in
    // failAll.
    mE.PushBacktrackTarget(&failAll);
    // A sticky or start-anchored pattern is tried at one position only, so no retry entry is
    // pushed for it and a failed attempt goes straight to failAll.
    const bool searching = !mOptions.sticky && !aTree->anchorsAtStart();
    // A match that must end at the end of the input and is short starts near the end.
    if (searching && aTree->anchorsAtEnd() && aTree->maxLength <= 1023) {
      // Emitted before start is bound, so it runs once and is not repeated on each retry. For
      // /ab$/ the argument is 2.
      mE.SetPositionFromEnd(aTree->maxLength);
    }
    // With the units a match can begin with known, the search skips to the next of them.
    RangeList first(mZone, 4);
    // scannable runs only after FirstSet has reported a complete set. It also trims that set to
    // the input width and makes it canonical, which the tests below and Covers rely on.
    const bool scan = searching && mOptions.optimize &&
                      FirstSet(aTree, mFlags, &first) == First::Consumes && scannable(first);
    mE.BindLabel(&start);
    if (scan) {
      RegExpLabel found, step;
      // Several first units: a table of their low seven bits filters the positions first.
      uint8_t table[128] = {};
      int bits = 0;
      for (const CodePointRange& r : first) {
        // Stopping at 128 set entries also cuts short the walk over a wide range such as 0 to
        // 0xFFFF, which can add nothing more.
        for (uint32_t c = r.from; c <= r.to && bits < 128; ++c) {
          if (!table[c & 127]) {
            table[c & 127] = 1;
            bits++;
          }
        }
      }
      // A single unit is compared directly at the same cost, and a table with 100 or more of its
      // 128 entries set would turn away too few positions. For [a-c] the entries are 97 to 99:
      // unit 0xE9 maps to 105 and is skipped, while 0xE1 maps to 97 and goes on to the exact test.
      const bool filter = !(first.length() == 1 && first[0].from == first[0].to) && bits < 100;
      // Every match consumes at least one unit when scanning, so the end of the input settles the
      // whole search.
      mE.LoadChars(0, &failAll, true, 1);
      if (filter) {
        RegExpLabel candidate;
        mE.BranchIfTableBit(table, &candidate);
        mE.MovePosition(1);
        mE.JumpTo(&start);
        mE.BindLabel(&candidate);
      }
      // The test finishes with a jump to step, which BindLabel drops when step is bound right
      // behind it.
      emitRangeTest(first, 0, first.length(), &found, &step);
      mE.BindLabel(&step);
      mE.MovePosition(1);
      mE.JumpTo(&start);
      mE.BindLabel(&found);
    }
    if (searching) {
      // The position goes on first and the target on top. A backtrack takes the target and arrives
      // at next, where PopPosition finds the position directly below. The other choice points here
      // use the same pairing.
      mE.PushPosition();
      mE.PushBacktrackTarget(&next);
    }
    mE.StorePositionInRegister(0, 0);
    // Until the first choice point an attempt has one way through, so what it writes needs no
    // undoing: a failure ends the attempt, and the next one writes the same registers again
    // before anything reads them. A back-reference may read a capture before its group
    // (\1(a)) and would see what a failed attempt left, so with one every write is undone.
    int budget = 10000;
    mChoiceFree = !HasBackReference(aTree, &budget);
    // After a scan the unit at the position is known to be in first, so the first node may leave
    // out its own test.
    mKnownFirst = scan ? &first : nullptr;
    compile(aTree, false, mFlags);
    mE.StorePositionInRegister(1, 0);
    (void)mE.SucceedMatch();
    if (searching) {
      mE.BindLabel(&next);
      mE.PopPosition();
      // The end is tested after the attempt and not before it, so an empty match at the very end
      // of the input is still tried.
      mE.BranchIfOutsideInput(0, &failAll);
      stepOneStart();
      mE.JumpTo(&start);
    }
    mE.BindLabel(&failAll);
    mE.FailMatch();
    // The stubs must come after the whole tree, since compiling it is what fills mStubs, and
    // before FinishCode, since their labels are still unbound.
    emitStubs();
    // After an overflow compile returns early and leaves the code incomplete, so it is given up
    // and aProgram keeps what it held.
    if (mTooBig) {
      mE.AbandonCode();
      return CompileStatus::TooBig;
    }
    uint32_t length = 0;
    uint8_t* code = mE.FinishCode(&length);
    aProgram->Adopt(code, length, mNextRegister);
    return CompileStatus::Ok;
  }

 private:
  bool unicodeTwoByte(RegExpFlags aFlags) const { return !mOneByte && IsUnicodeMode(aFlags); }

  // Registers 0 to 65534 can be handed out.
  int32_t allocateRegister() {
    // The value returned on overflow is only a filler. Callers test mTooBig after allocating and
    // return before they emit anything with it.
    if (mNextRegister >= kMaxRegister) {
      mTooBig = true;
      return kMaxRegister;
    }
    return mNextRegister++;
  }

  void fail() { mE.TakeBacktrack(); }

  // Moves to the next start position after a failed attempt.
  void stepOneStart() {
    // With u or v a search must not start between the halves of a pair. A lead followed by a trail
    // passes both moves and advances by 2; the other cases jump to single and advance by 1.
    if (unicodeTwoByte(mFlags)) {
      RegExpLabel single;
      mE.LoadChars(0, &single, true, 1);
      mE.BranchIfCharOutsideRange(0xD800, 0xDBFF, &single);
      mE.LoadChars(1, &single, true, 1);
      mE.BranchIfCharOutsideRange(0xDC00, 0xDFFF, &single);
      mE.MovePosition(1);
      mE.BindLabel(&single);
    }
    mE.MovePosition(1);
  }

  // What the start of a match looks like: unknown, a set of first units that every match
  // begins with, or such a set while the node may also match nothing.
  enum class First { Unknown, Consumes, MayBeEmpty };

  // The code units a match of aNode (read forwards) can begin with, added to aOut.
  First FirstSet(SyntaxNode* aNode, RegExpFlags aFlags, RangeList* aOut, int aBudget = 64) {
    // The budget is passed by value, so it limits the nesting depth and not the number of nodes.
    // aOut may already hold units when the answer is Unknown or MayBeEmpty; callers may use it
    // alone only after Consumes.
    if (aBudget <= 0) return First::Unknown;
    switch (aNode->kind) {
      case SyntaxKind::Empty:
      case SyntaxKind::Assertion:
      case SyntaxKind::Lookaround:
        // These take no input, so whatever follows decides the first unit. For (?=a)b the result
        // is b, which may be wider than what can match but leaves nothing out.
        return First::MayBeEmpty;
      case SyntaxKind::Literal: {
        RangeList units(mZone, 2);
        unitEquivalents(aNode->chars[0], aFlags, &units);
        for (const CodePointRange& r : units) {
          // A code point above 0xFFFF begins with a lead surrogate. Adding all leads is wider than
          // needed, which is harmless: the set only rules positions out, so it may be too large
          // but must not miss a unit.
          if (r.from <= 0xFFFF) aOut->Add(CodePointRange{r.from, std::min(r.to, 0xFFFFu)}, mZone);
          if (r.to >= 0x10000) aOut->Add(CodePointRange{0xD800, 0xDBFF}, mZone);
        }
        return First::Consumes;
      }
      case SyntaxKind::ClassRanges: {
        RangeList cps(mZone, 4);
        classCodePoints(aNode, aFlags, &cps);
        for (const CodePointRange& r : cps) {
          if (r.from <= 0xFFFF) aOut->Add(CodePointRange{r.from, std::min(r.to, 0xFFFFu)}, mZone);
          if (r.to >= 0x10000) aOut->Add(CodePointRange{0xD800, 0xDBFF}, mZone);
        }
        // A class that matches nothing adds no units and still counts as consuming; guardable and
        // scannable turn the empty set down.
        return First::Consumes;
      }
      case SyntaxKind::Text:
        return FirstSet((*aNode->list)[0], aFlags, aOut, aBudget - 1);
      case SyntaxKind::Alternative: {
        // Terms that may be empty add their units and pass the question on to the next one: a?b
        // collects a and b and answers Consumes. If every term may be empty, so may the sequence.
        for (SyntaxNode* term : *aNode->list) {
          const First f = FirstSet(term, aFlags, aOut, aBudget - 1);
          if (f != First::MayBeEmpty) return f;
        }
        return First::MayBeEmpty;
      }
      case SyntaxKind::Disjunction: {
        // One alternative that may be empty makes the whole choice so, but the loop goes on,
        // because the units of the others are still needed.
        First result = First::Consumes;
        for (SyntaxNode* alt : *aNode->list) {
          const First f = FirstSet(alt, aFlags, aOut, aBudget - 1);
          if (f == First::Unknown) return f;
          if (f == First::MayBeEmpty) result = f;
        }
        return result;
      }
      case SyntaxKind::Capture:
        return FirstSet(aNode->body, aFlags, aOut, aBudget - 1);
      case SyntaxKind::Group:
        // A group carries its own flags, which replace those of its surroundings.
        return FirstSet(aNode->body, aNode->flags, aOut, aBudget - 1);
      case SyntaxKind::Quantifier: {
        const First f = FirstSet(aNode->body, aFlags, aOut, aBudget - 1);
        if (f == First::Unknown) return f;
        // With a minimum of 0 the body can be passed over, so its units are possible but not
        // certain.
        return aNode->min == 0 ? First::MayBeEmpty : f;
      }
      default:
        return First::Unknown;
    }
  }

  // Whether an alternative may be guarded by its first units.
  bool guardable(RangeList& aFirst) {
    // Trims the caller's list in place to what the input can hold, so a range 0xE9 to 0x17F
    // becomes 0xE9 to 0xFF for one-byte input. The bound of 8 ranges keeps the guard short; an
    // empty set is refused.
    CanonicalizeRanges(&aFirst);
    const uint32_t limit = mOneByte ? 0xFF : 0xFFFF;
    int32_t w = 0;
    for (int32_t i = 0; i < aFirst.length(); ++i) {
      if (aFirst[i].from > limit) continue;
      aFirst[w++] = CodePointRange{aFirst[i].from, std::min(aFirst[i].to, limit)};
    }
    aFirst.Rewind(w);
    return !aFirst.isEmpty() && aFirst.length() <= 8;
  }

  // Whether the search may skip positions by the first units alone.
  bool scannable(RangeList& aFirst) {
    CanonicalizeRanges(&aFirst);
    const uint32_t limit = mOneByte ? 0xFF : 0xFFFF;
    int32_t w = 0;
    for (int32_t i = 0; i < aFirst.length(); ++i) {
      if (aFirst[i].from > limit) continue;
      aFirst[w++] = CodePointRange{aFirst[i].from, std::min(aFirst[i].to, limit)};
    }
    aFirst.Rewind(w);
    // An empty set means no unit of this input width can start a match, as with a character above
    // 0xFF on one-byte input. Such a pattern goes through the ordinary loop.
    if (aFirst.isEmpty() || aFirst.length() > 16) return false;
    // Under u/v a start inside a pair is never tried, so no first unit may be a trail.
    if (unicodeTwoByte(mFlags)) {
      // The scan moves by single units and therefore also looks at the middle of pairs. A set
      // without trail units cannot stop there.
      for (const CodePointRange& r : aFirst) {
        if (r.from <= 0xDFFF && r.to >= 0xDC00) return false;
      }
    }
    return true;
  }

  // Capture-register range written by a subtree: [first, last], or first > last for none.
  static void CaptureSpan(SyntaxNode* aNode, int32_t* aLow, int32_t* aHigh) {
    // Callers start with kInfinity and -1, so a tree without captures leaves low above high. The
    // results are capture numbers: compileQuantifier turns 2 and 3 into registers 4 to 7.
    switch (aNode->kind) {
      case SyntaxKind::Disjunction:
      case SyntaxKind::Alternative:
        for (SyntaxNode* n : *aNode->list) CaptureSpan(n, aLow, aHigh);
        return;
      case SyntaxKind::Capture:
        *aLow = std::min(*aLow, aNode->index);
        *aHigh = std::max(*aHigh, aNode->index);
        CaptureSpan(aNode->body, aLow, aHigh);
        return;
      case SyntaxKind::Quantifier:
      case SyntaxKind::Group:
      case SyntaxKind::Lookaround:
        CaptureSpan(aNode->body, aLow, aHigh);
        return;
      default:
        return;
    }
  }

  // Writes a register so that backtracking past this point gives the old value back.
  // The code that undoes a register write on backtrack lies after the main program, so the
  // forward path runs straight on.
  struct UndoStub {
    enum Kind { Restore, Reset } kind;
    int32_t from;
    int32_t to;
    RegExpLabel label;
  };

  RegExpLabel* addStub(UndoStub::Kind aKind, int32_t aFrom, int32_t aTo) {
    // The stub lives in the zone, so the address of its label stays good while mStubs grows and
    // until emitStubs binds it.
    UndoStub* stub = mZone->Make<UndoStub>(UndoStub{aKind, aFrom, aTo, RegExpLabel()});
    mStubs.Add(stub, mZone);
    return &stub->label;
  }

  void emitStubs() {
    for (UndoStub* stub : mStubs) {
      mE.BindLabel(&stub->label);
      if (stub->kind == UndoStub::Restore) {
        // Registers were pushed in ascending order, so they are popped in descending order.
        for (int32_t r = stub->to; r >= stub->from; --r) mE.PopIntoRegister(r);
      } else {
        mE.ResetRegisters(uint16_t(stub->from), stub->to);
      }
      // Undoing a write is not a way to match, so the stub goes on to the next older entry.
      fail();
    }
  }

  template <typename WriteFn>
  void undoableWrite(int32_t aRegister, WriteFn aWrite) {
    // The old value goes below the stub's target. When backtracking takes the target, the stub
    // pops exactly that value and carries on failing.
    mE.PushRegisterValue(aRegister, true);
    mE.PushBacktrackTarget(addStub(UndoStub::Restore, aRegister, aRegister));
    aWrite();
  }

  void undoableReset(int32_t aFrom, int32_t aTo) {
    if (aFrom > aTo) return;
    // All old values lie under one target, so a single stub restores the whole range. The pushes
    // must come before ResetRegisters wipes the registers.
    for (int32_t r = aFrom; r <= aTo; ++r) mE.PushRegisterValue(r, true);
    mE.PushBacktrackTarget(addStub(UndoStub::Restore, aFrom, aTo));
    mE.ResetRegisters(uint16_t(aFrom), aTo);
  }

  // On backtrack, clears registers aFrom..aTo (a lookaround's captures).
  void resetOnBacktrack(int32_t aFrom, int32_t aTo) {
    if (aFrom > aTo) return;
    // Pushes no old values: the stub clears the registers and does not restore them.
    mE.PushBacktrackTarget(addStub(UndoStub::Reset, aFrom, aTo));
  }

  // aFlags are the flags in force at this node, which a Group can change, and aBackward is set
  // inside lookbehind bodies, where terms are matched right to left. Code for a node falls through
  // on a match and goes to the backtrack on a failure.
  void compile(SyntaxNode* aNode, bool aBackward, RegExpFlags aFlags) {
    // The units known at the position hold only for the node compiled right after they were
    // found.
    const RangeList* known = aBackward ? nullptr : mKnownFirst;
    // The pointer often refers to a list local to the caller, so it is taken over and cleared at
    // once, before any node kind can leave it behind for a later one.
    mKnownFirst = nullptr;
    if (mTooBig) return;
    switch (aNode->kind) {
      case SyntaxKind::Empty:
        return;
      case SyntaxKind::Disjunction: {
        if (aNode->list->length() >= 3) {
          RewriteDisjunction(mZone, aNode->list, aFlags);
        }
        // The rewrite may leave one entry, as when a|b|c becomes a class. It then needs no choice
        // point, and mChoiceFree keeps its value.
        if (aNode->list->length() == 1) {
          compile((*aNode->list)[0], aBackward, aFlags);
          return;
        }
        // From here on a failing alternative may be followed by another one in the same attempt,
        // so captures it wrote have to be undone.
        mChoiceFree = false;
        RegExpLabel end;
        const int32_t n = aNode->list->length();
        for (int32_t i = 0; i < n; ++i) {
          SyntaxNode* alt = (*aNode->list)[i];
          RegExpLabel skip;
          RangeList first(mZone, 4);
          // Every alternative begins at the position the disjunction began at.
          const RangeList* altKnown = known;
          // The guard is left out when the units known at this position already all belong to the
          // alternative, since it could not turn anything away. For foo|bar at a b, the guard of
          // foo jumps on without touching the stack.
          if (!aBackward && mOptions.optimize && FirstSet(alt, aFlags, &first) == First::Consumes &&
              guardable(first) && (!known || !Covers(first, *known))) {
            // An alternative that cannot begin here is passed over without a choice point.
            mE.LoadChars(0, &skip, true, 1);
            emitRangeCheck(first, &skip);
            altKnown = &first;
          }
          if (i + 1 < n) {
            RegExpLabel next;
            // Each alternative but the last leaves a way back. The last needs none: its failure
            // goes directly to the choice point made before the disjunction.
            mE.PushPosition();
            mE.PushBacktrackTarget(&next);
            mKnownFirst = altKnown;
            compile(alt, aBackward, aFlags);
            mE.JumpTo(&end);
            mE.BindLabel(&next);
            mE.PopPosition();
            // The guard jumps here before any position was pushed, so skip must be bound after the
            // PopPosition that belongs to next.
            mE.BindLabel(&skip);
          } else {
            mKnownFirst = altKnown;
            compile((*aNode->list)[i], aBackward, aFlags);
            // The last alternative has nothing after it to skip to, so a guard that turned it away
            // must fail. The jump keeps a successful match from running into that failure.
            if (skip.isLinked()) {
              mE.JumpTo(&end);
              mE.BindLabel(&skip);
              fail();
            }
          }
        }
        mE.BindLabel(&end);
        return;
      }
      case SyntaxKind::Alternative:
      case SyntaxKind::Text: {
        const int32_t n = aNode->list->length();
        for (int32_t i = 0; i < n; ++i) {
          SyntaxNode* term = (*aNode->list)[aBackward ? n - 1 - i : i];
          // A greedy loop followed by a term with known first units gives back only to
          // positions where that term can begin.
          RangeList follow(mZone, 4);
          // In [0-9]*a the loop learns that a comes next. The next term must consume, because
          // otherwise the unit after the loop could belong to a later term.
          if (!aBackward && mOptions.optimize && i + 1 < n &&
              term->kind == SyntaxKind::Quantifier &&
              FirstSet((*aNode->list)[i + 1], aFlags, &follow) == First::Consumes &&
              guardable(follow)) {
            mFollowFirst = &follow;
          }
          if (i == 0) mKnownFirst = known;
          compile(term, aBackward, aFlags);
          // follow ends with this iteration, so the pointer to it must not survive.
          mFollowFirst = nullptr;
        }
        return;
      }
      case SyntaxKind::Literal:
        compileLiteral(aNode, aBackward, aFlags, known);
        return;
      case SyntaxKind::ClassRanges:
        compileClassNode(aNode, aBackward, aFlags, known);
        return;
      case SyntaxKind::ClassSetOperand:
      case SyntaxKind::ClassSetExpression:
        mChoiceFree = false;
        compileClassSet(aNode, aBackward, aFlags);
        return;
      case SyntaxKind::Assertion:
        compileAssertion(AssertionType(aNode->assertionType), aFlags);
        return;
      case SyntaxKind::Group:
        mKnownFirst = known;
        compile(aNode->body, aBackward, aNode->flags);
        return;
      case SyntaxKind::Capture: {
        const int32_t startReg = 2 * aNode->index;
        // Going backwards the end of the group is met first. Capture 2 owns registers 4 and 5:
        // forwards 4 is written before the body and 5 after it, backwards the other way round.
        const int32_t first = aBackward ? startReg + 1 : startReg;
        const int32_t second = aBackward ? startReg : startReg + 1;
        storeCapture(first);
        mKnownFirst = known;
        compile(aNode->body, aBackward, aFlags);
        storeCapture(second);
        return;
      }
      case SyntaxKind::Lookaround:
        mChoiceFree = false;
        compileLookaround(aNode, aFlags);
        return;
      case SyntaxKind::BackReference:
        compileBackReference(aNode, aBackward, aFlags);
        return;
      case SyntaxKind::Quantifier:
        compileQuantifier(aNode, aBackward, aFlags, known);
        return;
    }
  }

  void storeCapture(int32_t aRegister) {
    // Asked at each write, because the body may have made a choice point in between. In (a|b) at
    // the start of a pattern without back-references, register 2 is stored plainly and register 3
    // with an undo entry.
    if (mChoiceFree) {
      mE.StorePositionInRegister(uint16_t(aRegister), 0);
      return;
    }
    undoableWrite(aRegister, [&] { mE.StorePositionInRegister(uint16_t(aRegister), 0); });
  }

  // ---- characters --------------------------------------------------------------------------

  // The code units a pattern unit stands for under the flags.
  void unitEquivalents(char16_t aUnit, RegExpFlags aFlags, RangeList* aOut) {
    aOut->Add(CodePointRange{aUnit, aUnit}, mZone);
    if (aFlags & kIgnoreCase) {
      if (IsUnicodeMode(aFlags)) {
        AddUnicodeCaseEquivalents(aOut, mZone);
      } else {
        AddCaseEquivalents(aOut, mZone);
      }
    }
  }

  void compileLiteral(SyntaxNode* aNode, bool aBackward, RegExpFlags aFlags,
                      const RangeList* aKnown) {
    const int32_t n = aNode->length;
    for (int32_t i = 0; i < n; ++i) {
      const char16_t unit = aNode->chars[i];
      // The position stays put while the units are tested and moves once at the end. For three
      // units the offsets are 0, 1, 2 forwards and -3, -2, -1 backwards.
      const int16_t offset = int16_t(aBackward ? i - n : i);
      RangeList units(mZone, 2);
      unitEquivalents(unit, aFlags, &units);
      testUnits(&units, offset, i == 0 ? aKnown : nullptr);
    }
    mE.MovePosition(int16_t(aBackward ? -n : n));
  }

  // Whether every unit of the canonical list aKnown lies in the canonical list aUnits.
  static bool Covers(const RangeList& aUnits, const RangeList& aKnown) {
    // One pass is enough because both lists are sorted and j only moves up. Adjacent ranges have
    // to be merged: known a-d against a-b and c-d kept apart would be reported as not covered.
    int32_t j = 0;
    for (const CodePointRange& k : aKnown) {
      while (j < aUnits.length() && aUnits[j].to < k.from) j++;
      if (j == aUnits.length() || aUnits[j].from > k.from || aUnits[j].to < k.to) return false;
    }
    return true;
  }

  // Loads the unit at pos + aOffset (failing past the input) and fails unless it is in aUnits.
  // aKnown: the units the character at the position is already known to be one of (or null),
  // which makes the test unneeded when they all pass.
  void testUnits(RangeList* aUnits, int16_t aOffset, const RangeList* aKnown = nullptr) {
    const uint32_t limit = mOneByte ? 0xFF : 0xFFFF;
    RangeList clamped(mZone, aUnits->length());
    for (const CodePointRange& r : *aUnits) {
      if (r.from > limit) continue;
      clamped.Add(CodePointRange{r.from, std::min(r.to, limit)}, mZone);
    }
    CanonicalizeRanges(&clamped);
    // None of the units can occur in input of this width, so the node cannot match and needs no
    // load.
    if (clamped.isEmpty()) {
      fail();
      return;
    }
    // Whoever established aKnown has already loaded this unit, so the bounds check is not needed
    // again either.
    if (aKnown && aOffset == 0 && !aKnown->isEmpty() && Covers(clamped, *aKnown)) return;
    mE.LoadChars(aOffset, nullptr, true, 1);
    emitRangeCheck(clamped, nullptr);
  }

  // The standard class (as the interpreter's class instruction knows it) whose units are exactly
  // aRanges, or 0.
  char standardClassOf(const RangeList& aRanges) {
    static const char kLetters[] = {'d', 'D', 'w', 'W', 's', '.', 'n', '*'};
    const uint32_t limit = mOneByte ? 0xFF : 0xFFFF;
    // Each letter's ranges are trimmed to the input width before comparing, since aRanges was
    // trimmed too. The lists are sorted, so the first range beyond the limit ends the walk, and
    // the counts must agree for a match.
    for (const char letter : kLetters) {
      if (!mE.SupportsClass(letter)) continue;
      RangeList units(mZone, 8);
      AddStandardClass(letter, &units, false, mZone);
      CanonicalizeRanges(&units);
      int32_t n = 0;
      bool same = true;
      for (const CodePointRange& r : units) {
        if (r.from > limit) break;
        const CodePointRange clamped{r.from, std::min(r.to, limit)};
        if (n >= aRanges.length() || aRanges[n].from != clamped.from ||
            aRanges[n].to != clamped.to) {
          same = false;
          break;
        }
        n++;
      }
      if (same && n == aRanges.length()) return letter;
    }
    return 0;
  }

  // Falls through when cur lies in the canonical list aRanges, else jumps to aNoMatch.
  void emitRangeCheck(const RangeList& aRanges, RegExpLabel* aNoMatch) {
    // Ranges are cast to 16 bits below, so callers pass lists already limited to 0xFFFF.
    if (aRanges.isEmpty()) {
      mE.JumpTo(aNoMatch);
      return;
    }
    // Single ranges do not ask, as one range instruction does the same work: [0-9] becomes a plain
    // range test, while [0-9A-Z_a-z] can become one class instruction.
    if (const char letter = aRanges.length() > 1 ? standardClassOf(aRanges) : 0) {
      mE.BranchIfNotInClass(letter, aNoMatch);
      return;
    }
    if (aRanges.length() <= 4) {
      RegExpLabel match;
      // The last range is tested with the opposite condition, so a match falls through and no
      // extra jump is needed. [a-cx] becomes: in a-c, go to match; not x, go to aNoMatch.
      const int32_t last = aRanges.length() - 1;
      for (int32_t i = 0; i < last; ++i) {
        const CodePointRange& r = aRanges[i];
        if (r.from == r.to) {
          mE.BranchIfChar(uint16_t(r.from), &match);
        } else {
          mE.BranchIfCharInRange(uint16_t(r.from), uint16_t(r.to), &match);
        }
      }
      const CodePointRange& r = aRanges[last];
      if (r.from == r.to) {
        mE.BranchIfNotChar(uint16_t(r.from), aNoMatch);
      } else {
        mE.BranchIfCharOutsideRange(uint16_t(r.from), uint16_t(r.to), aNoMatch);
      }
      mE.BindLabel(&match);
      return;
    }
    RegExpLabel match;
    emitRangeTest(aRanges, 0, aRanges.length(), &match, aNoMatch);
    mE.BindLabel(&match);
  }

  // Jumps to aMatch when cur lies in ranges[aLo, aHi), else to aNoMatch.
  void emitRangeTest(const RangeList& aRanges, int32_t aLo, int32_t aHi, RegExpLabel* aMatch,
                     RegExpLabel* aNoMatch) {
    // Up to four ranges are tested one after another. Both outcomes leave by a jump, so nothing
    // falls out of the end, and the two halves of a split can stand next to each other.
    if (aHi - aLo <= 4) {
      for (int32_t i = aLo; i < aHi; ++i) {
        const CodePointRange& r = aRanges[i];
        if (r.from == r.to) {
          mE.BranchIfChar(uint16_t(r.from), aMatch);
        } else {
          mE.BranchIfCharInRange(uint16_t(r.from), uint16_t(r.to), aMatch);
        }
      }
      mE.JumpTo(aNoMatch);
      return;
    }
    // Splits the list in two by the end of the lower half. With six ranges mid is 3, and a unit
    // above the end of the third range goes on to the last three; a unit in the gap between the
    // halves fails there.
    const int32_t mid = aLo + (aHi - aLo) / 2;
    RegExpLabel upper;
    mE.BranchIfCharAbove(uint16_t(aRanges[mid - 1].to), &upper);
    emitRangeTest(aRanges, aLo, mid, aMatch, aNoMatch);
    mE.BindLabel(&upper);
    emitRangeTest(aRanges, mid, aHi, aMatch, aNoMatch);
  }

  // The code points a class node matches under the flags (closed over case when asked).
  void classCodePoints(SyntaxNode* aClass, RegExpFlags aFlags, RangeList* aOut) {
    RangeList* ranges = ClassRangesOf(aClass, mZone);
    // The ranges are copied, so closing over case and negating below leave the tree's own list
    // alone.
    for (const CodePointRange& r : *ranges) aOut->Add(r, mZone);
    CanonicalizeRanges(aOut);
    // Case closure must come before negation: [^a] with i first grows to a and A and then excludes
    // both. Done the other way round, the negated set would contain A and match a through it.
    if ((aFlags & kIgnoreCase) && !(aClass->classFlags & kClassCaseFolded)) {
      if (IsUnicodeMode(aFlags)) {
        AddUnicodeCaseEquivalents(aOut, mZone);
      } else {
        AddCaseEquivalents(aOut, mZone);
      }
    }
    if (aClass->classFlags & kClassNegated) {
      // The complement of n ranges has at most n + 1, since it consists of the gaps between them
      // and the two ends.
      RangeList negated(mZone, aOut->length() + 1);
      NegateRanges(aOut, &negated, mZone);
      aOut->Clear();
      for (const CodePointRange& r : negated) aOut->Add(r, mZone);
    }
  }

  void compileClassNode(SyntaxNode* aClass, bool aBackward, RegExpFlags aFlags,
                        const RangeList* aKnown) {
    RangeList ranges(mZone, 4);
    classCodePoints(aClass, aFlags, &ranges);
    compileCodePointClass(ranges, aBackward, aFlags, aKnown);
  }

  // Matches one character of the canonical list aRanges and moves past it.
  void compileCodePointClass(const RangeList& aRanges, bool aBackward, RegExpFlags aFlags,
                             const RangeList* aKnown = nullptr) {
    // Here a character is always one unit, and testUnits drops what the input width cannot hold.
    if (!unicodeTwoByte(aFlags)) {
      RangeList units(mZone, aRanges.length());
      for (const CodePointRange& r : aRanges) units.Add(r, mZone);
      testUnits(&units, int16_t(aBackward ? -1 : 0), aBackward ? nullptr : aKnown);
      mE.MovePosition(int16_t(aBackward ? -1 : 1));
      return;
    }
    // Split into single units (lone surrogates included) and surrogate pairs by lead.
    RangeList bmp(mZone, 4);
    struct Piece {
      uint32_t lead;
      uint32_t from;
      uint32_t to;
    };
    ZoneList<Piece> pieces(mZone, 4);
    bool leads = false, trails = false;
    for (const CodePointRange& r : aRanges) {
      if (r.from <= 0xFFFF) {
        const uint32_t to = std::min(r.to, 0xFFFFu);
        bmp.Add(CodePointRange{r.from, to}, mZone);
        leads = leads || (r.from <= 0xDBFF && to >= 0xD800);
        trails = trails || (r.from <= 0xDFFF && to >= 0xDC00);
      }
      // Each lead covers 0x400 code points. For U+1F600 to U+1F64F the lead is 0xD800 + 0x3D =
      // 0xD83D with base 0x1F400, which gives one piece with trails 0xDE00 to 0xDE4F.
      if (r.to >= 0x10000) {
        const uint32_t from = std::max(r.from, 0x10000u);
        for (uint32_t lead = 0xD800 + ((from - 0x10000) >> 10);
             lead <= 0xD800 + ((r.to - 0x10000) >> 10); ++lead) {
          const uint32_t base = 0x10000 + ((lead - 0xD800) << 10);
          const uint32_t lo = std::max(from, base);
          const uint32_t hi = std::min(r.to, base + 0x3FF);
          pieces.Add(Piece{lead, 0xDC00 + (lo - base), 0xDC00 + (hi - base)}, mZone);
        }
      }
    }
    RegExpLabel done;
    // Pairs: group consecutive leads whose trail ranges are the same.
    int32_t i = 0;
    // Without grouping, the range U+10000 to U+10FFFF would need 1024 separate tests. All its
    // leads allow the trails DC00 to DFFF, so it becomes one range test on the lead and one on the
    // trail.
    while (i < pieces.length()) {
      const uint32_t lead = pieces[i].lead;
      int32_t j = i;
      while (j < pieces.length() && pieces[j].lead == lead) j++;
      // Leads lead+1.. with the same trail list extend the group.
      uint32_t lastLead = lead;
      int32_t k = j;
      // Leads must follow each other without a gap, as the group is tested as a single range from
      // lead to lastLead.
      while (k < pieces.length()) {
        const uint32_t nextLead = pieces[k].lead;
        if (nextLead != lastLead + 1) break;
        int32_t m = k;
        while (m < pieces.length() && pieces[m].lead == nextLead) m++;
        bool same = (m - k) == (j - i);
        for (int32_t t = 0; same && t < j - i; ++t) {
          same = pieces[k + t].from == pieces[i + t].from && pieces[k + t].to == pieces[i + t].to;
        }
        if (!same) break;
        lastLead = nextLead;
        k = m;
      }
      RegExpLabel nextGroup;
      RangeList trailRanges(mZone, j - i);
      for (int32_t t = i; t < j; ++t)
        trailRanges.Add(CodePointRange{pieces[t].from, pieces[t].to}, mZone);
      const int16_t leadOffset = aBackward ? -2 : 0;
      const int16_t trailOffset = aBackward ? -1 : 1;
      // Each group loads the lead again, because the group before it may have replaced the current
      // character with a trail.
      mE.LoadChars(leadOffset, &nextGroup, true, 1);
      if (lead == lastLead) {
        mE.BranchIfNotChar(uint16_t(lead), &nextGroup);
      } else {
        mE.BranchIfCharOutsideRange(uint16_t(lead), uint16_t(lastLead), &nextGroup);
      }
      mE.LoadChars(trailOffset, &nextGroup, true, 1);
      RegExpLabel trailOk;
      emitRangeTest(trailRanges, 0, trailRanges.length(), &trailOk, &nextGroup);
      mE.BindLabel(&trailOk);
      mE.MovePosition(int16_t(aBackward ? -2 : 2));
      mE.JumpTo(&done);
      mE.BindLabel(&nextGroup);
      i = k;
    }
    // Pairs were tried first and left through done, so what arrives here is to be matched as a
    // single unit.
    if (!bmp.isEmpty()) {
      const int16_t offset = aBackward ? -1 : 0;
      mE.LoadChars(offset, nullptr, true, 1);
      emitRangeCheck(bmp, nullptr);
      // A surrogate matches only where it does not belong to a pair.
      if (leads) {
        // A lead followed by a trail is half of a pair and must not match alone. Backwards the
        // offset is -1, so the unit looked at is the one at the position itself.
        RegExpLabel notLead;
        mE.BranchIfCharOutsideRange(0xD800, 0xDBFF, &notLead);
        mE.LoadChars(offset + 1, &notLead, true, 1);
        mE.BranchIfCharInRange(0xDC00, 0xDFFF, nullptr);
        // The check on the neighbour replaced the current character, and the trail test below
        // needs the matched unit back.
        mE.LoadChars(offset, nullptr, true, 1);
        mE.BindLabel(&notLead);
      }
      if (trails) {
        RegExpLabel notTrail;
        mE.BranchIfCharOutsideRange(0xDC00, 0xDFFF, &notTrail);
        // The mirror case: a trail directly after a lead belongs to that pair. At the start of the
        // input there is no unit before it, and it stands alone.
        mE.LoadChars(offset - 1, &notTrail, true, 1);
        mE.BranchIfCharInRange(0xD800, 0xDBFF, nullptr);
        mE.BindLabel(&notTrail);
      }
      mE.MovePosition(int16_t(aBackward ? -1 : 1));
    } else {
      // With no single units to try, falling out of the last group means no match. An empty list
      // also ends here.
      fail();
    }
    mE.BindLabel(&done);
  }

  // ---- class sets --------------------------------------------------------------------------

  void evaluate(SyntaxNode* aNode, ClassSetValue* aOut) {
    // Builds the value bottom up. A string of one code point joins the set, so strings only
    // receives longer ones and the empty one, each once.
    if (aNode->kind == SyntaxKind::ClassSetOperand) {
      for (const CodePointRange& r : *aNode->ranges) aOut->set.add(UChar32(r.from), UChar32(r.to));
      if (aNode->strings) {
        for (const ClassString& s : *aNode->strings) {
          if (s.codePoints->length() == 1) {
            aOut->set.add(UChar32((*s.codePoints)[0]));
          } else if (!HasString(aOut->strings, s.codePoints)) {
            aOut->strings.Add(s.codePoints, mZone);
          }
        }
      }
      return;
    }
    if (aNode->kind == SyntaxKind::ClassRanges) {
      RangeList ranges(mZone, 4);
      classCodePoints(aNode, 0, &ranges);
      for (const CodePointRange& r : ranges) aOut->set.add(UChar32(r.from), UChar32(r.to));
      return;
    }
    const ClassSetOperation op = ClassSetOperation(aNode->operation);
    for (int32_t i = 0; i < aNode->list->length(); ++i) {
      ClassSetValue v;
      evaluate((*aNode->list)[i], &v);
      // The first operand is added to an empty value whatever the operation is; intersection and
      // subtraction then work on it from the second operand on.
      if (i == 0 || op == ClassSetOperation::Union) {
        aOut->set.addAll(v.set);
        for (ZoneList<uint32_t>* s : v.strings) {
          if (!HasString(aOut->strings, s)) aOut->strings.Add(s, mZone);
        }
      } else if (op == ClassSetOperation::Intersection) {
        aOut->set.retainAll(v.set);
        // Kept strings are moved to the front in place, w counting them, and Rewind cuts off the
        // rest.
        int32_t w = 0;
        for (int32_t j = 0; j < aOut->strings.length(); ++j) {
          if (HasString(v.strings, aOut->strings[j])) aOut->strings[w++] = aOut->strings[j];
        }
        aOut->strings.Rewind(w);
      } else {
        aOut->set.removeAll(v.set);
        int32_t w = 0;
        for (int32_t j = 0; j < aOut->strings.length(); ++j) {
          if (!HasString(v.strings, aOut->strings[j])) aOut->strings[w++] = aOut->strings[j];
        }
        aOut->strings.Rewind(w);
      }
    }
    // Only the code points have a complement, so the strings are dropped.
    if (aNode->negated) {
      aOut->set.complement();
      aOut->strings.Clear();
    }
  }

  void compileClassSet(SyntaxNode* aNode, bool aBackward, RegExpFlags aFlags) {
    // evaluate leaves the strings in the order it met them. Sorting puts longer ones first, so
    // with ab and abc in the set, abc is tried before ab; the sort is stable, so equal lengths
    // keep their order.
    ClassSetValue value;
    evaluate(aNode, &value);
    // Longest strings first; the empty string last of all.
    std::stable_sort(value.strings.begin(), value.strings.end(),
                     [](const ZoneList<uint32_t>* a, const ZoneList<uint32_t>* b) {
                       return a->length() > b->length();
                     });
    RegExpLabel end;
    bool hasEmpty = false;
    for (ZoneList<uint32_t>* s : value.strings) {
      if (s->isEmpty()) {
        hasEmpty = true;
        continue;
      }
      // Each string gets a choice point of its own, and a failure within it restores the position
      // and moves on to the next string, then to the single characters.
      RegExpLabel next;
      mE.PushPosition();
      mE.PushBacktrackTarget(&next);
      const int32_t n = s->length();
      for (int32_t i = 0; i < n; ++i) {
        // Backwards the last code point is matched first, as each step moves the position to the
        // left.
        const uint32_t cp = (*s)[aBackward ? n - 1 - i : i];
        RangeList one(mZone, 2);
        one.Add(CodePointRange{cp, cp}, mZone);
        if (aFlags & kIgnoreCase) AddUnicodeCaseEquivalents(&one, mZone);
        compileCodePointClass(one, aBackward, aFlags);
      }
      mE.JumpTo(&end);
      mE.BindLabel(&next);
      mE.PopPosition();
    }
    RangeList ranges(mZone, 4);
    for (int32_t i = 0; i < value.set.getRangeCount(); ++i) {
      ranges.Add(
          CodePointRange{uint32_t(value.set.getRangeStart(i)), uint32_t(value.set.getRangeEnd(i))},
          mZone);
    }
    // The empty string is the shortest choice and comes after the single characters. It needs no
    // code: once they fail, control falls through to end with the position restored.
    if (hasEmpty) {
      if (!ranges.isEmpty()) {
        RegExpLabel next;
        mE.PushPosition();
        mE.PushBacktrackTarget(&next);
        compileCodePointClass(ranges, aBackward, aFlags);
        mE.JumpTo(&end);
        mE.BindLabel(&next);
        mE.PopPosition();
      }
    } else if (ranges.isEmpty()) {
      fail();
    } else {
      compileCodePointClass(ranges, aBackward, aFlags);
    }
    mE.BindLabel(&end);
  }

  // ---- assertions --------------------------------------------------------------------------

  void lineTerminatorTest(RegExpLabel* aIs, RegExpLabel* aIsNot) {
    RangeList lt(mZone, 4);
    AddStandardClass('n', &lt, false, mZone);
    RangeList clamped(mZone, 4);
    for (const CodePointRange& r : lt) {
      if (r.from <= (mOneByte ? 0xFFu : 0xFFFFu)) clamped.Add(r, mZone);
    }
    emitRangeTest(clamped, 0, clamped.length(), aIs, aIsNot);
  }

  void wordRanges(RegExpFlags aFlags, RangeList* aOut) {
    // Ranges are trimmed to the input width because emitRangeTest compares 16-bit values.
    AddStandardClass('w', aOut, (aFlags & kIgnoreCase) && IsUnicodeMode(aFlags), mZone);
    CanonicalizeRanges(aOut);
    RangeList clamped(mZone, 4);
    const uint32_t limit = mOneByte ? 0xFF : 0xFFFF;
    for (const CodePointRange& r : *aOut) {
      if (r.from <= limit) clamped.Add(CodePointRange{r.from, std::min(r.to, limit)}, mZone);
    }
    aOut->Clear();
    for (const CodePointRange& r : clamped) aOut->Add(r, mZone);
  }

  void compileAssertion(AssertionType aType, RegExpFlags aFlags) {
    switch (aType) {
      case AssertionType::StartOfInput:
        mE.BranchIfNotAtStart(0, nullptr);
        return;
      case AssertionType::EndOfInput: {
        RegExpLabel ok;
        // The test branches when the input has ended, so the code right after it is the failing
        // case.
        mE.BranchIfOutsideInput(0, &ok);
        fail();
        mE.BindLabel(&ok);
        return;
      }
      case AssertionType::StartOfLine: {
        RegExpLabel ok;
        mE.BranchIfAtStart(0, &ok);
        // The current character becomes the unit before the position. A line terminator there goes
        // to ok, and anything else backtracks through the null label.
        mE.LoadChars(-1, &ok, true, 1);
        lineTerminatorTest(&ok, nullptr);
        mE.BindLabel(&ok);
        return;
      }
      case AssertionType::EndOfLine: {
        RegExpLabel ok;
        // A load that finds no unit means the end of the input, which also ends a line.
        mE.LoadChars(0, &ok, true, 1);
        lineTerminatorTest(&ok, nullptr);
        mE.BindLabel(&ok);
        return;
      }
      case AssertionType::EndOfInputOrFinalLineTerminator: {
        RegExpLabel ok, notCrLf, lone;
        // Accepts the end itself, or one line terminator that is the last thing in the input. For
        // a final CR LF, the loads see 0x0D and 0x0A, and offset 2 is outside, so it matches. CR
        // followed by anything else fails, and other terminators need offset 1 to be outside.
        mE.LoadChars(0, &ok, true, 1);
        mE.BranchIfNotChar(0x0D, &notCrLf);
        mE.LoadChars(1, &ok, true, 1);  // CR at the very end
        mE.BranchIfNotChar(0x0A, nullptr);
        mE.BranchIfOutsideInput(2, &ok);
        fail();
        mE.BindLabel(&notCrLf);
        lineTerminatorTest(&lone, nullptr);
        mE.BindLabel(&lone);
        mE.BranchIfOutsideInput(1, &ok);
        fail();
        mE.BindLabel(&ok);
        return;
      }
      case AssertionType::WordBoundary:
      case AssertionType::NonWordBoundary: {
        RangeList word(mZone, 4);
        wordRanges(aFlags, &word);
        RegExpLabel beforeWord, beforeNot, ok;
        // A missing neighbour counts as a non-word character: at the start of the input this load
        // goes to beforeNot, and at the end the second load goes to afterNot.
        mE.LoadChars(-1, &beforeNot, true, 1);
        emitRangeTest(word, 0, word.length(), &beforeWord, &beforeNot);
        const bool boundary = aType == AssertionType::WordBoundary;
        // Word before: a boundary needs no word after.
        mE.BindLabel(&beforeWord);
        {
          // The second character is tested by separate code for each result of the first, so the
          // earlier result needs no register. Both ways out of this block fail or jump to ok, so
          // it does not run into the next one.
          RegExpLabel afterWord, afterNot;
          mE.LoadChars(0, &afterNot, true, 1);
          emitRangeTest(word, 0, word.length(), &afterWord, &afterNot);
          mE.BindLabel(&afterWord);
          if (boundary)
            fail();
          else
            mE.JumpTo(&ok);
          mE.BindLabel(&afterNot);
          if (boundary)
            mE.JumpTo(&ok);
          else
            fail();
        }
        mE.BindLabel(&beforeNot);
        {
          RegExpLabel afterWord, afterNot;
          mE.LoadChars(0, &afterNot, true, 1);
          emitRangeTest(word, 0, word.length(), &afterWord, &afterNot);
          mE.BindLabel(&afterWord);
          if (boundary)
            mE.JumpTo(&ok);
          else
            fail();
          mE.BindLabel(&afterNot);
          if (boundary)
            fail();
          else
            mE.JumpTo(&ok);
        }
        mE.BindLabel(&ok);
        return;
      }
    }
    HLV_CRASH("unreachable code");
  }

  // ---- lookarounds and back-references -----------------------------------------------------

  void compileLookaround(SyntaxNode* aNode, RegExpFlags aFlags) {
    // depth remembers the height of the backtrack stack and position the place to return to, since
    // a lookaround consumes nothing.
    const int32_t depth = allocateRegister();
    const int32_t position = allocateRegister();
    if (mTooBig) return;
    const bool backward = aNode->lookaroundType == 1;
    // The captures inside are numbered from captureFrom + 1. With captureFrom 1 and captureCount 2
    // the registers are 4 to 7; with captureCount 0 it is 4 to 3, an empty range that the code
    // below skips.
    const int32_t clearFrom = 2 * (aNode->captureFrom + 1);
    const int32_t clearTo = 2 * (aNode->captureFrom + aNode->captureCount) + 1;
    mE.StoreStackPointerInRegister(uint16_t(depth));
    mE.StorePositionInRegister(uint16_t(position), 0);
    if (aNode->positive) {
      compile(aNode->body, backward, aFlags);
      // Restoring the stack height drops the choice points of the body, so it is not re-entered
      // once it has matched.
      mE.LoadPositionFromRegister(uint16_t(position));
      mE.LoadStackPointerFromRegister(uint16_t(depth));
      // The undo entries of the captures inside were dropped with the stack, so one entry that
      // clears them all takes their place.
      resetOnBacktrack(clearFrom, clearTo);
      return;
    }
    RegExpLabel notMatched;
    // For a negative lookaround a failing body is the success case: it backtracks to notMatched,
    // where only the position has to be put back.
    mE.PushBacktrackTarget(&notMatched);
    compile(aNode->body, backward, aFlags);
    // The body matched, so the lookaround fails. Cutting the stack first also removes the
    // notMatched entry, which the fail below would otherwise take and so report success.
    mE.LoadStackPointerFromRegister(uint16_t(depth));
    if (clearFrom <= clearTo) mE.ResetRegisters(uint16_t(clearFrom), clearTo);
    fail();
    mE.BindLabel(&notMatched);
    mE.LoadPositionFromRegister(uint16_t(position));
  }

  void compileBackReference(SyntaxNode* aNode, bool aBackward, RegExpFlags aFlags) {
    auto compare = [&](int32_t aReg) {
      if (aFlags & kIgnoreCase) {
        mE.BranchIfBackrefDiffersFolded(aReg, aBackward, IsUnicodeMode(aFlags), nullptr);
      } else {
        mE.BranchIfBackrefDiffers(aReg, aBackward, nullptr);
      }
    };
    if (aNode->captures->length() == 1) {
      compare(2 * (*aNode->captures)[0]->index);
      return;
    }
    // Duplicate names: the group that took part is the one compared.
    RegExpLabel done;
    for (SyntaxNode* capture : *aNode->captures) {
      RegExpLabel skip;
      const int32_t reg = 2 * capture->index;
      // A start register below 0 marks a group that took no part. If none of them did, control
      // reaches done without a comparison, and the reference matches the empty string.
      mE.BranchIfRegisterBelow(reg, 0, &skip);
      compare(reg);
      mE.JumpTo(&done);
      mE.BindLabel(&skip);
    }
    mE.BindLabel(&done);
  }

  // ---- quantifiers -------------------------------------------------------------------------

  // Bodies of one character without captures repeat without a counter of their own.
  static bool IsSingleCharacter(SyntaxNode* aNode, bool aUnicodeTwoByte) {
    if (aNode->kind == SyntaxKind::Literal) return aNode->length == 1;
    // In u or v mode on two-byte input a class can take one or two units, so stepping back by a
    // fixed amount would not work.
    if (aNode->kind == SyntaxKind::ClassRanges) return !aUnicodeTwoByte;
    return false;
  }

  // Whether every match of aNode writes both ends of capture aIndex.
  static bool AlwaysSets(SyntaxNode* aNode, int32_t aIndex) {
    // A sequence needs one term that sets the capture, while a choice needs it in every
    // alternative. (a)|b does not always set capture 1. Kinds not listed answer false, which only
    // costs extra clearing.
    switch (aNode->kind) {
      case SyntaxKind::Capture:
        return aNode->index == aIndex || AlwaysSets(aNode->body, aIndex);
      case SyntaxKind::Alternative:
      case SyntaxKind::Text:
        for (SyntaxNode* term : *aNode->list) {
          if (AlwaysSets(term, aIndex)) return true;
        }
        return false;
      case SyntaxKind::Disjunction:
        for (SyntaxNode* alt : *aNode->list) {
          if (!AlwaysSets(alt, aIndex)) return false;
        }
        return !aNode->list->isEmpty();
      case SyntaxKind::Group:
        return AlwaysSets(aNode->body, aIndex);
      case SyntaxKind::Quantifier:
        return aNode->min > 0 && AlwaysSets(aNode->body, aIndex);
      default:
        return false;
    }
  }

  // Whether aNode holds a back-reference; true as well when the budget runs out.
  static bool HasBackReference(SyntaxNode* aNode, int* aBudget) {
    // The budget is shared through the pointer and counts visited nodes. Answering true when it
    // runs out merely makes the caller keep its undo entries.
    if (--*aBudget <= 0) return true;
    switch (aNode->kind) {
      case SyntaxKind::BackReference:
        return true;
      case SyntaxKind::Alternative:
      case SyntaxKind::Text:
      case SyntaxKind::Disjunction:
        for (SyntaxNode* n : *aNode->list) {
          if (HasBackReference(n, aBudget)) return true;
        }
        return false;
      case SyntaxKind::Capture:
      case SyntaxKind::Group:
      case SyntaxKind::Quantifier:
      case SyntaxKind::Lookaround:
        return HasBackReference(aNode->body, aBudget);
      default:
        return false;
    }
  }

  // Whether aNode reads captures (back-references) or runs lookarounds, within a budget.
  static bool ReadsCaptures(SyntaxNode* aNode, int* aBudget) {
    if (--*aBudget <= 0) return true;
    switch (aNode->kind) {
      // A lookaround counts too, because it clears its captures by itself when it is backtracked
      // into.
      case SyntaxKind::BackReference:
      case SyntaxKind::Lookaround:
        return true;
      case SyntaxKind::Alternative:
      case SyntaxKind::Text:
      case SyntaxKind::Disjunction:
        for (SyntaxNode* n : *aNode->list) {
          if (ReadsCaptures(n, aBudget)) return true;
        }
        return false;
      case SyntaxKind::Capture:
      case SyntaxKind::Group:
      case SyntaxKind::Quantifier:
        return ReadsCaptures(aNode->body, aBudget);
      default:
        return false;
    }
  }

  // A loop body that writes all its captures on every iteration and never reads them needs no
  // clearing between iterations: each iteration overwrites what the one before left, and
  // backtracking restores the older values through the writes' own undo entries.
  static bool NeedsClearing(SyntaxNode* aBody, int32_t aLow, int32_t aHigh) {
    // A wide span is cleared without looking closer, which bounds the number of walks AlwaysSets
    // makes over the body.
    if (aHigh - aLow >= 8) return true;
    int budget = 200;
    if (ReadsCaptures(aBody, &budget)) return true;
    for (int32_t i = aLow; i <= aHigh; ++i) {
      // In (?:(a)|b)* on ab, the second iteration must not show the a of the first, and capture 1
      // is not set by every alternative, so clearing is needed. In (?:(a)(b))* both are written
      // each time.
      if (!AlwaysSets(aBody, i)) return true;
    }
    return false;
  }

  // A body of fixed length made of characters only, with its length in code units.
  static bool IsFixedText(SyntaxNode* aNode, bool aUnicodeTwoByte, int32_t* aLength) {
    if (aNode->kind == SyntaxKind::Literal) {
      *aLength = aNode->length;
      return true;
    }
    if (aNode->kind == SyntaxKind::ClassRanges) {
      *aLength = 1;
      return !aUnicodeTwoByte;
    }
    return false;
  }

  void compileQuantifier(SyntaxNode* aNode, bool aBackward, RegExpFlags aFlags,
                         const RangeList* aKnown) {
    // Taken over and cleared here, so a quantifier inside the body does not mistake it for what
    // follows that inner one.
    const RangeList* follow = mFollowFirst;
    mFollowFirst = nullptr;
    SyntaxNode* body = aNode->body;
    const int32_t min = aNode->min;
    const int32_t max = aNode->max;
    // A maximum of 0 matches the empty string, which needs no code.
    if (max == 0) return;
    const QuantifierType type = QuantifierType(aNode->quantifierType);
    if (type == QuantifierType::Possessive) {
      // Matched greedily once, then never given back.
      mChoiceFree = false;
      const int32_t depth = allocateRegister();
      if (mTooBig) return;
      // The stack height from before the loop is put back after it, which throws away every choice
      // point the greedy copy made.
      mE.StoreStackPointerInRegister(uint16_t(depth));
      SyntaxNode copy = *aNode;
      copy.quantifierType = int32_t(QuantifierType::Greedy);
      compileQuantifier(&copy, aBackward, aFlags, aKnown);
      mE.LoadStackPointerFromRegister(uint16_t(depth));
      return;
    }
    const bool greedy = type == QuantifierType::Greedy;
    int32_t low = kInfinity, high = -1;
    // kInfinity and -1 are the empty span that CaptureSpan narrows, so low stays above high when
    // the body has no captures.
    CaptureSpan(body, &low, &high);
    const bool hasCaptures = low <= high;
    const bool canBeEmpty = body->minLength == 0;

    if (greedy && !hasCaptures && max == kInfinity && min <= 8 &&
        IsSingleCharacter(body, unicodeTwoByte(aFlags))) {
      // The required copies are written out in front, so a{3,} becomes three tests of a and then
      // the loop for a*. Only the first copy starts at the position aKnown describes.
      for (int32_t i = 0; i < min; ++i) {
        mKnownFirst = i == 0 ? aKnown : nullptr;
        compile(body, aBackward, aFlags);
      }
      emitGreedyCharacterLoop(body, aBackward, aFlags, follow);
      return;
    }

    // Bodies with captures are copied only when they run at most once, since repeated copies would
    // need clearing in between. Bodies that can be empty need the progress check of the general
    // loop.
    if (mOptions.optimize && mOptions.unroll && !canBeEmpty && (max == 1 || !hasCaptures)) {
      // A fixed count of characters is one run of text.
      int32_t textLength = 0;
      // The product is formed in 64 bits because min may be large. [0-9]{4} gives 4 and is written
      // out as four tests.
      if (min == max && !hasCaptures && IsFixedText(body, unicodeTwoByte(aFlags), &textLength) &&
          int64_t(min) * textLength <= 32) {
        for (int32_t i = 0; i < min; ++i) {
          mKnownFirst = i == 0 ? aKnown : nullptr;
          compile(body, aBackward, aFlags);
        }
        return;
      }
      // Small quantifiers repeat the body, the product of the factors of nested ones kept at
      // six or less.
      const int32_t saved = mExpansionFactor;
      // (?:ab){2,5} has factor 3: two copies and one quantifier {0,3} for the rest. That rest then
      // sees 3 * 3 = 9, which exceeds 6, and becomes a counted loop. For {2,3} the rest is {0,1},
      // and 3 * 1 still allows another copy.
      const int32_t factor = min + (max != min ? 1 : 0);
      if (saved <= 6 && min >= 1 && min <= 3 && factor <= 6 && saved * factor <= 6) {
        mExpansionFactor = saved * factor;
        for (int32_t i = 0; i < min; ++i) {
          mKnownFirst = i == 0 ? aKnown : nullptr;
          compile(body, aBackward, aFlags);
        }
        if (max != min) {
          SyntaxNode rest = *aNode;
          rest.min = 0;
          rest.max = max == kInfinity ? kInfinity : max - min;
          // The rest is what stands directly before the following term, so it gets follow back. It
          // no longer starts at the known position and gets no known units.
          mFollowFirst = follow;
          compileQuantifier(&rest, aBackward, aFlags, nullptr);
        }
        mExpansionFactor = saved;
        return;
      }
      if (saved <= 6 && greedy && min == 0 && max <= 3 && saved * max <= 6) {
        // Each copy is tried in turn; giving one back continues after the quantifier.
        mChoiceFree = false;
        mExpansionFactor = saved * max;
        RegExpLabel giveBack, done;
        // All copies share giveBack: whichever one is undone, the position saved before it is
        // restored and matching goes on after the quantifier. The body cannot be empty here, so no
        // progress check is needed.
        for (int32_t i = 0; i < max; ++i) {
          mE.PushPosition();
          mE.PushBacktrackTarget(&giveBack);
          compile(body, aBackward, aFlags);
        }
        mE.JumpTo(&done);
        mE.BindLabel(&giveBack);
        mE.PopPosition();
        mE.BindLabel(&done);
        mExpansionFactor = saved;
        return;
      }
    }

    // The general loop: a counter, the start of the iteration for the empty check, captures
    // cleared at every iteration.
    const bool needCounter = min > 0 || max != kInfinity;
    const int32_t counter = needCounter ? allocateRegister() : -1;
    const int32_t iterationStart = canBeEmpty ? allocateRegister() : -1;
    if (mTooBig) return;
    // In a choice-free stretch nothing can return to an older counter value. Otherwise this
    // quantifier may sit inside another loop, and backtracking into an earlier round needs the
    // count of that round.
    if (needCounter && mChoiceFree) {
      mE.StoreRegister(uint16_t(counter), 0);
    } else if (needCounter) {
      undoableWrite(counter, [&] { mE.StoreRegister(uint16_t(counter), 0); });
    }
    mChoiceFree = false;
    RegExpLabel loop, bodyStart, exit, more;
    mE.BindLabel(&loop);
    // Required iterations go directly to the body, past the guard and the choice point. With {2,}
    // this branch is taken for counts 0 and 1.
    if (min > 0) mE.BranchIfRegisterBelow(uint16_t(counter), min, &bodyStart);
    if (max != kInfinity) mE.BranchIfRegisterAtLeast(uint16_t(counter), max, &exit);
    // A greedy iteration that cannot begin here leaves the loop without a choice point.
    RangeList bodyFirst(mZone, 4);
    bool entryGuard = false;
    if (greedy && !aBackward && !canBeEmpty && mOptions.optimize &&
        FirstSet(body, aFlags, &bodyFirst) == First::Consumes && guardable(bodyFirst)) {
      entryGuard = true;
      // Leaving through exit here pushes nothing, which saves one stack entry pair at the end of
      // the loop.
      mE.LoadChars(0, &exit, true, 1);
      emitRangeCheck(bodyFirst, &exit);
    }
    if (greedy) {
      mE.PushPosition();
      mE.PushBacktrackTarget(&more);  // on failure: leave the loop
    } else {
      // A lazy loop tries to leave first. Only when what follows fails does control come back to
      // more, restore the position and run the body once.
      mE.PushPosition();
      mE.PushBacktrackTarget(&more);  // on failure: one more iteration
      mE.JumpTo(&exit);
      mE.BindLabel(&more);
      mE.PopPosition();
    }
    mE.BindLabel(&bodyStart);
    if (canBeEmpty) {
      // Written with an undo entry because the next iteration overwrites it, and backtracking into
      // this one must compare with its own start.
      undoableWrite(iterationStart,
                    [&] { mE.StorePositionInRegister(uint16_t(iterationStart), 0); });
    }
    // A group shows only what the latest iteration captured. Without optimization the clearing is
    // always emitted.
    if (hasCaptures && (!mOptions.optimize || NeedsClearing(body, low, high))) {
      undoableReset(2 * low, 2 * high + 1);
    }
    // Only a loop without a minimum enters its body through the guard alone.
    mKnownFirst = entryGuard && min == 0 ? &bodyFirst : nullptr;
    compile(body, aBackward, aFlags);
    if (canBeEmpty) {
      // An iteration past the minimum that matched nothing fails.
      RegExpLabel progressed;
      // The counter has not been raised yet, so it tells how many iterations came before this one.
      // With {3,} the first three see 0, 1 and 2 and may be empty; later ones must have moved, or
      // the loop would never end.
      if (min > 0) mE.BranchIfRegisterBelow(uint16_t(counter), min, &progressed);
      mE.BranchIfRegisterIsPosition(uint16_t(iterationStart), nullptr);
      mE.BindLabel(&progressed);
    }
    if (needCounter) {
      // Backtracking into an iteration must also take back its count, or the minimum and maximum
      // tests would see too many rounds.
      undoableWrite(counter, [&] { mE.AddToRegister(uint16_t(counter), 1); });
    }
    mE.JumpTo(&loop);
    if (greedy) {
      mE.BindLabel(&more);
      mE.PopPosition();
    }
    // The maximum test and the guard arrive here with nothing pushed, so exit has to come after
    // the PopPosition that belongs to more.
    mE.BindLabel(&exit);
  }

  // A greedy star over one character: consume all it can without choice points, then give
  // characters back one at a time. The stack holds the loop's first position, the position
  // reached and the way back; giving back stops when the first position is reached again.
  void emitGreedyCharacterLoop(SyntaxNode* aBody, bool aBackward, RegExpFlags aFlags,
                               const RangeList* aFollow) {
    const int16_t offset = int16_t(aBackward ? -1 : 0);
    const int16_t step = int16_t(aBackward ? -1 : 1);
    RangeList units(mZone, 4);
    if (aBody->kind == SyntaxKind::Literal) {
      unitEquivalents(aBody->chars[0], aFlags, &units);
    } else {
      classCodePoints(aBody, aFlags, &units);
    }
    const uint32_t limit = mOneByte ? 0xFF : 0xFFFF;
    RangeList clamped(mZone, units.length());
    for (const CodePointRange& r : units) {
      if (r.from <= limit) clamped.Add(CodePointRange{r.from, std::min(r.to, limit)}, mZone);
    }
    // Emitting nothing is right here because the copies for the minimum were compiled before the
    // call.
    if (clamped.isEmpty()) return;  // matches nothing: zero repetitions
    // When the next term cannot begin with a character of the loop, giving characters back
    // never helps: the loop keeps what it took.
    bool keep = aFollow != nullptr;
    // Any overlap between the loop's units and aFollow means giving back might help. For [0-9]*a
    // there is none, so the loop is emitted without a choice point; for a*ab there is.
    for (int32_t i = 0; keep && i < clamped.length(); ++i) {
      for (const CodePointRange& f : *aFollow) {
        if (f.from <= clamped[i].to && clamped[i].from <= f.to) {
          keep = false;
          break;
        }
      }
    }
    CanonicalizeRanges(&clamped);
    RegExpLabel loop, done, back, cont;
    // Only this form makes a choice point; when the loop keeps what it took, mChoiceFree is left
    // as it was. The position pushed is the one BranchIfLoopStalled relies on later.
    if (!keep) {
      mChoiceFree = false;
      mE.PushPosition();
    }
    mE.BindLabel(&loop);
    mE.LoadChars(offset, &done, true, 1);
    emitRangeCheck(clamped, &done);
    // The move and the jump are adjacent, so the bytecode writer can fuse them into one
    // instruction per character.
    mE.MovePosition(step);
    mE.JumpTo(&loop);
    mE.BindLabel(&done);
    if (keep) return;
    // Now the stack holds the first position, the position reached and the target back. On aaab
    // with a*ab the loop stops at 3, ab fails there, back pops 3 and steps to 2, and ab matches.
    mE.PushPosition();
    mE.PushBacktrackTarget(&back);
    mE.JumpTo(&cont);
    mE.BindLabel(&back);
    mE.PopPosition();
    RegExpLabel retry;
    mE.BindLabel(&retry);
    // Must run before the step back, as otherwise the loop would give back a character it had not
    // taken.
    mE.BranchIfLoopStalled(nullptr);
    mE.MovePosition(int16_t(-step));
    // A place where the next term cannot begin is passed over at once by going to retry, with no
    // stack entry made for it. aFollow is only set when matching forwards, so offset 0 is the unit
    // the next term starts with.
    if (aFollow) {
      mE.LoadChars(0, &retry, true, 1);
      emitRangeCheck(*aFollow, &retry);
    }
    // Saves the shorter position under the same target, so a further failure gives back one more
    // character.
    mE.PushPosition();
    mE.PushBacktrackTarget(&back);
    mE.BindLabel(&cont);
  }

  RegExpEmitter& mE;
  Zone* mZone;
  // The flags of the whole pattern, used for stepping between starts. Nodes are compiled with the
  // flags passed down to them, which a Group may have changed.
  RegExpFlags mFlags;
  bool mOneByte;
  RegExpCompileOptions mOptions;
  // The next free register. Registers are not given back, so its final value is the register count
  // handed to the program.
  int32_t mNextRegister;
  bool mTooBig = false;
  // First units of the term after the quantifier being compiled, when known.
  const RangeList* mFollowFirst = nullptr;
  // The units the character at the position is known to be one of, for the next node.
  const RangeList* mKnownFirst = nullptr;
  // No choice point has been made since the attempt began.
  bool mChoiceFree = false;
  // The product of the unrolling factors of the quantifiers being unrolled.
  int32_t mExpansionFactor = 1;
  // Undo code still to be written; emitStubs goes through it once the main program is complete.
  ZoneList<UndoStub*> mStubs{mZone, 8};
};

}  // namespace

CompileStatus CompileRegExp(Zone* aZone, SyntaxNode* aTree, int32_t aCaptureCount,
                            RegExpFlags aFlags, const RegExpCompileOptions& aOptions,
                            RegExpEmitter& aEmitter, RegExpProgram* aProgram) {
  // Must be set before compiling, because TakeBacktrack puts the setting into each instruction it
  // emits.
  aEmitter.SetCanFallBack(aOptions.canFallBack);
  // A pattern whose shortest match has at least one unit cannot match empty, so the emitter is
  // told that this case does not arise.
  if (aFlags & kGlobal) {
    aEmitter.SetGlobalMode(aTree->minLength > 0  ? GlobalMode::NoEmptyMatches
                           : (aFlags & kUnicode) ? GlobalMode::EmptyMatchesUnicode
                                                 : GlobalMode::EmptyMatches);
  }
  Compiler compiler(aZone, aCaptureCount, aFlags, aOptions, aEmitter);
  return compiler.Compile(aTree, aProgram);
}

// The writer lives only for this call. On success FinishCode has already taken the buffer out of
// it, so the program keeps its code; when compilation gives up, the writer's destructor releases
// whatever it still holds.
CompileStatus CompileRegExpBytecode(Zone* aZone, SyntaxNode* aTree, int32_t aCaptureCount,
                                    RegExpFlags aFlags, const RegExpCompileOptions& aOptions,
                                    RegExpProgram* aProgram) {
  RegExpBytecodeWriter writer(aZone,
                              aOptions.oneByte ? RegExpEmitter::kOneByte : RegExpEmitter::kTwoByte);
  writer.SetPeephole(aOptions.peephole);
  return CompileRegExp(aZone, aTree, aCaptureCount, aFlags, aOptions, writer, aProgram);
}

}  // namespace js::irregexp
