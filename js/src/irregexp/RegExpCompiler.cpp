#include "js/src/irregexp/RegExpCompiler.h"

#include <stdlib.h>
#include <string.h>
#include <unicode/uniset.h>

#include <algorithm>

#include "platform/hlvglue/Assertions.h"

namespace js::irregexp {

RegExpProgram::~RegExpProgram() { free(mCode); }

void RegExpProgram::Adopt(uint8_t* aCode, uint32_t aLength, int32_t aRegisterCount) {
  free(mCode);
  mCode = aCode;
  mLength = aLength;
  mRegisterCount = aRegisterCount;
}

// ---------------------------------------------------------------------------------------------
// The writer.

RegExpBytecodeWriter::~RegExpBytecodeWriter() { free(mBuffer); }

uint8_t* RegExpBytecodeWriter::Reserve(int32_t aLength) {
  const int32_t needed = mPc + aLength;
  if (needed > mCapacity) {
    int32_t size;
    if (needed < 1024) {
      size = 1024;
    } else if (needed <= 0x100000) {
      size = 1024;
      while (size < needed) size *= 2;
    } else {
      size = (needed + 0xFFFFF) & ~0xFFFFF;
    }
    auto* grown = static_cast<uint8_t*>(realloc(mBuffer, size_t(size)));
    if (!grown) {
      IrregexpOOM("Irregexp Zone::New");
    }
    memset(grown + mCapacity, 0, size_t(size - mCapacity));
    mBuffer = grown;
    mCapacity = size;
  }
  uint8_t* at = mBuffer + mPc;
  memset(at, 0, size_t(aLength));
  at[0] = 0;
  mPc = needed;
  return at;
}

void RegExpBytecodeWriter::PutLabel(int32_t aAt, RegExpLabel* aLabel) {
  int32_t value;
  if (aLabel->bound >= 0) {
    value = aLabel->bound;
  } else {
    value = aLabel->chain;
    aLabel->chain = aAt;
  }
  memcpy(mBuffer + aAt, &value, 4);
}

void RegExpBytecodeWriter::Bind(RegExpLabel* aLabel) {
  mFusedEnd = -1;
  int32_t at = aLabel->chain;
  while (at >= 0) {
    const int32_t next = ReadI32(mBuffer + at);
    memcpy(mBuffer + at, &mPc, 4);
    at = next;
  }
  aLabel->chain = -1;
  aLabel->bound = mPc;
}

void RegExpBytecodeWriter::Emit(Bytecode aOp) {
  uint8_t* at = Reserve(kBytecodeLengths[aOp]);
  at[0] = aOp;
}

void RegExpBytecodeWriter::EmitU16(Bytecode aOp, uint16_t aValue) {
  uint8_t* at = Reserve(kBytecodeLengths[aOp]);
  at[0] = aOp;
  memcpy(at + 2, &aValue, 2);
}

void RegExpBytecodeWriter::EmitU16Label(Bytecode aOp, uint16_t aValue, RegExpLabel* aLabel) {
  const int32_t start = mPc;
  uint8_t* at = Reserve(kBytecodeLengths[aOp]);
  at[0] = aOp;
  memcpy(at + 2, &aValue, 2);
  PutLabel(start + 4, aLabel);
}

void RegExpBytecodeWriter::EmitLabel(Bytecode aOp, RegExpLabel* aLabel) {
  const int32_t start = mPc;
  uint8_t* at = Reserve(kBytecodeLengths[aOp]);
  at[0] = aOp;
  PutLabel(start + 4, aLabel);
}

void RegExpBytecodeWriter::EmitU16I32(Bytecode aOp, uint16_t aA, int32_t aB) {
  uint8_t* at = Reserve(kBytecodeLengths[aOp]);
  at[0] = aOp;
  memcpy(at + 2, &aA, 2);
  memcpy(at + 4, &aB, 4);
}

void RegExpBytecodeWriter::EmitU16U16Label(Bytecode aOp, uint16_t aA, uint16_t aB,
                                           RegExpLabel* aLabel) {
  const int32_t start = mPc;
  uint8_t* at = Reserve(kBytecodeLengths[aOp]);
  at[0] = aOp;
  memcpy(at + 2, &aA, 2);
  memcpy(at + 4, &aB, 2);
  PutLabel(start + 8, aLabel);
}

void RegExpBytecodeWriter::EmitU16I32Label(Bytecode aOp, uint16_t aA, int32_t aB,
                                           RegExpLabel* aLabel) {
  const int32_t start = mPc;
  uint8_t* at = Reserve(kBytecodeLengths[aOp]);
  at[0] = aOp;
  memcpy(at + 2, &aA, 2);
  memcpy(at + 4, &aB, 4);
  PutLabel(start + 8, aLabel);
}

void RegExpBytecodeWriter::EmitU32Label(Bytecode aOp, uint32_t aValue, RegExpLabel* aLabel) {
  const int32_t start = mPc;
  uint8_t* at = Reserve(kBytecodeLengths[aOp]);
  at[0] = aOp;
  memcpy(at + 4, &aValue, 4);
  PutLabel(start + 8, aLabel);
}

void RegExpBytecodeWriter::MovePosition(int16_t aBy) {
  if (aBy == 0) return;
  mFusedStart = mPc;
  mFusedBy = aBy;
  EmitI16(OP_POS_ADD, aBy);
  mFusedEnd = mPc;
}

void RegExpBytecodeWriter::JumpTo(RegExpLabel* aLabel) {
  if (mFusedEnd == mPc && mFusedStart >= 0) {
    mPc = mFusedStart;
    mFusedEnd = -1;
    EmitU16Label(OP_POS_ADD_JUMP, uint16_t(mFusedBy), aLabel);
    return;
  }
  EmitLabel(OP_JUMP, aLabel);
}

uint8_t* RegExpBytecodeWriter::Take(uint32_t* aLength) {
  *aLength = uint32_t(mPc);
  uint8_t* code = mBuffer;
  mBuffer = nullptr;
  mCapacity = mPc = 0;
  return code;
}

// ---------------------------------------------------------------------------------------------
// The compiler.

namespace {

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

class Compiler {
 public:
  Compiler(Zone* aZone, int32_t aCaptureCount, RegExpFlags aFlags,
           const RegExpCompileOptions& aOptions)
      : mZone(aZone),
        mFlags(aFlags),
        mOneByte(aOptions.oneByte),
        mOptions(aOptions),
        mNextRegister(2 * (aCaptureCount + 1)) {
    if (mNextRegister > kMaxRegister) mTooBig = true;
  }

  CompileStatus Compile(SyntaxNode* aTree, RegExpProgram* aProgram) {
    if (mTooBig) return CompileStatus::TooBig;
    RegExpLabel failAll, start, next;
    mW.EmitLabel(OP_SAVE_TARGET, &failAll);
    const bool searching = !mOptions.sticky && !aTree->anchorsAtStart();
    // With the units a match can begin with known, the search skips to the next of them.
    RangeList first(mZone, 4);
    const bool scan = searching && mOptions.optimize &&
                      FirstSet(aTree, mFlags, &first) == First::Consumes && scannable(first);
    mW.Bind(&start);
    if (scan) {
      RegExpLabel found, step;
      mW.EmitU16Label(OP_LOAD_1, 0, &failAll);
      emitRangeTest(first, 0, first.length(), &found, &step);
      mW.Bind(&step);
      mW.MovePosition(1);
      mW.JumpTo(&start);
      mW.Bind(&found);
    }
    if (searching) {
      mW.Emit(OP_SAVE_POS);
      mW.EmitLabel(OP_SAVE_TARGET, &next);
    }
    mW.EmitU16I32(OP_REG_GETS_POS, 0, 0);
    compile(aTree, false, mFlags);
    mW.EmitU16I32(OP_REG_GETS_POS, 1, 0);
    mW.Emit(OP_ACCEPT_MATCH);
    if (searching) {
      mW.Bind(&next);
      mW.Emit(OP_RESTORE_POS);
      mW.EmitU16Label(OP_IF_OUT_OF_INPUT, 0, &failAll);
      stepOneStart();
      mW.JumpTo(&start);
    }
    mW.Bind(&failAll);
    mW.Emit(OP_FAIL_MATCH);
    mW.Bind(&mBacktrack);
    mW.EmitI16(OP_BACKTRACK, mOptions.canFallBack ? -3 : 0);
    if (mTooBig) return CompileStatus::TooBig;
    uint32_t length = 0;
    uint8_t* code = mW.Take(&length);
    if (mOptions.peephole) {
      uint32_t newLength = 0;
      uint8_t* optimized = PeepholeOptimize(code, length, &newLength);
      free(code);
      code = optimized;
      length = newLength;
    }
    aProgram->Adopt(code, length, mNextRegister);
    return CompileStatus::Ok;
  }

 private:
  bool unicodeTwoByte(RegExpFlags aFlags) const { return !mOneByte && IsUnicodeMode(aFlags); }

  // Registers 0 to 65534 can be handed out.
  int32_t allocateRegister() {
    if (mNextRegister >= kMaxRegister) {
      mTooBig = true;
      return kMaxRegister;
    }
    return mNextRegister++;
  }

  void fail() { mW.JumpTo(&mBacktrack); }

  // Moves to the next start position after a failed attempt.
  void stepOneStart() {
    if (unicodeTwoByte(mFlags)) {
      RegExpLabel single;
      mW.EmitU16Label(OP_LOAD_1, 0, &single);
      mW.EmitU16U16Label(OP_IF_OUT_OF_RANGE, 0xD800, 0xDBFF, &single);
      mW.EmitU16Label(OP_LOAD_1, 1, &single);
      mW.EmitU16U16Label(OP_IF_OUT_OF_RANGE, 0xDC00, 0xDFFF, &single);
      mW.MovePosition(1);
      mW.Bind(&single);
    }
    mW.MovePosition(1);
  }

  // What the start of a match looks like: unknown, a set of first units that every match
  // begins with, or such a set while the node may also match nothing.
  enum class First { Unknown, Consumes, MayBeEmpty };

  // The code units a match of aNode (read forwards) can begin with, added to aOut.
  First FirstSet(SyntaxNode* aNode, RegExpFlags aFlags, RangeList* aOut, int aBudget = 64) {
    if (aBudget <= 0) return First::Unknown;
    switch (aNode->kind) {
      case SyntaxKind::Empty:
      case SyntaxKind::Assertion:
      case SyntaxKind::Lookaround:
        return First::MayBeEmpty;
      case SyntaxKind::Literal: {
        RangeList units(mZone, 2);
        unitEquivalents(aNode->chars[0], aFlags, &units);
        for (const CodePointRange& r : units) {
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
        return First::Consumes;
      }
      case SyntaxKind::Text:
        return FirstSet((*aNode->list)[0], aFlags, aOut, aBudget - 1);
      case SyntaxKind::Alternative: {
        for (SyntaxNode* term : *aNode->list) {
          const First f = FirstSet(term, aFlags, aOut, aBudget - 1);
          if (f != First::MayBeEmpty) return f;
        }
        return First::MayBeEmpty;
      }
      case SyntaxKind::Disjunction: {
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
        return FirstSet(aNode->body, aNode->flags, aOut, aBudget - 1);
      case SyntaxKind::Quantifier: {
        const First f = FirstSet(aNode->body, aFlags, aOut, aBudget - 1);
        if (f == First::Unknown) return f;
        return aNode->min == 0 ? First::MayBeEmpty : f;
      }
      default:
        return First::Unknown;
    }
  }

  // Whether an alternative may be guarded by its first units.
  bool guardable(RangeList& aFirst) {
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
    if (aFirst.isEmpty() || aFirst.length() > 16) return false;
    // Under u/v a start inside a pair is never tried, so no first unit may be a trail.
    if (unicodeTwoByte(mFlags)) {
      for (const CodePointRange& r : aFirst) {
        if (r.from <= 0xDFFF && r.to >= 0xDC00) return false;
      }
    }
    return true;
  }

  // Capture-register range written by a subtree: [first, last], or first > last for none.
  static void CaptureSpan(SyntaxNode* aNode, int32_t* aLow, int32_t* aHigh) {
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
  template <typename WriteFn>
  void undoableWrite(int32_t aRegister, WriteFn aWrite) {
    RegExpLabel undo, done;
    mW.EmitU16I32(OP_SAVE_REG, uint16_t(aRegister), 0);
    mW.EmitLabel(OP_SAVE_TARGET, &undo);
    aWrite();
    mW.JumpTo(&done);
    mW.Bind(&undo);
    mW.EmitU16(OP_RESTORE_REG, uint16_t(aRegister));
    fail();
    mW.Bind(&done);
  }

  void undoableReset(int32_t aFrom, int32_t aTo) {
    if (aFrom > aTo) return;
    RegExpLabel undo, done;
    for (int32_t r = aFrom; r <= aTo; ++r) mW.EmitU16I32(OP_SAVE_REG, uint16_t(r), 0);
    mW.EmitLabel(OP_SAVE_TARGET, &undo);
    mW.EmitU16I32(OP_REG_RESET_RANGE, uint16_t(aFrom), aTo);
    mW.JumpTo(&done);
    mW.Bind(&undo);
    for (int32_t r = aTo; r >= aFrom; --r) mW.EmitU16(OP_RESTORE_REG, uint16_t(r));
    fail();
    mW.Bind(&done);
  }

  // On backtrack, clears registers aFrom..aTo (a lookaround's captures).
  void resetOnBacktrack(int32_t aFrom, int32_t aTo) {
    if (aFrom > aTo) return;
    RegExpLabel undo, done;
    mW.EmitLabel(OP_SAVE_TARGET, &undo);
    mW.JumpTo(&done);
    mW.Bind(&undo);
    mW.EmitU16I32(OP_REG_RESET_RANGE, uint16_t(aFrom), aTo);
    fail();
    mW.Bind(&done);
  }

  void compile(SyntaxNode* aNode, bool aBackward, RegExpFlags aFlags) {
    if (mTooBig) return;
    switch (aNode->kind) {
      case SyntaxKind::Empty:
        return;
      case SyntaxKind::Disjunction: {
        RegExpLabel end;
        const int32_t n = aNode->list->length();
        for (int32_t i = 0; i < n; ++i) {
          SyntaxNode* alt = (*aNode->list)[i];
          RegExpLabel skip;
          RangeList first(mZone, 4);
          if (!aBackward && mOptions.optimize &&
              FirstSet(alt, aFlags, &first) == First::Consumes && guardable(first)) {
            // An alternative that cannot begin here is passed over without a choice point.
            RegExpLabel go;
            mW.EmitU16Label(OP_LOAD_1, 0, &skip);
            emitRangeTest(first, 0, first.length(), &go, &skip);
            mW.Bind(&go);
          }
          if (i + 1 < n) {
            RegExpLabel next;
            mW.Emit(OP_SAVE_POS);
            mW.EmitLabel(OP_SAVE_TARGET, &next);
            compile(alt, aBackward, aFlags);
            mW.JumpTo(&end);
            mW.Bind(&next);
            mW.Emit(OP_RESTORE_POS);
            mW.Bind(&skip);
          } else {
            compile((*aNode->list)[i], aBackward, aFlags);
            if (skip.chain >= 0) {
              mW.JumpTo(&end);
              mW.Bind(&skip);
              fail();
            }
          }
        }
        mW.Bind(&end);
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
          if (!aBackward && mOptions.optimize && i + 1 < n &&
              term->kind == SyntaxKind::Quantifier &&
              FirstSet((*aNode->list)[i + 1], aFlags, &follow) == First::Consumes &&
              guardable(follow)) {
            mFollowFirst = &follow;
          }
          compile(term, aBackward, aFlags);
          mFollowFirst = nullptr;
        }
        return;
      }
      case SyntaxKind::Literal:
        compileLiteral(aNode, aBackward, aFlags);
        return;
      case SyntaxKind::ClassRanges:
        compileClassNode(aNode, aBackward, aFlags);
        return;
      case SyntaxKind::ClassSetOperand:
      case SyntaxKind::ClassSetExpression:
        compileClassSet(aNode, aBackward, aFlags);
        return;
      case SyntaxKind::Assertion:
        compileAssertion(AssertionType(aNode->assertionType), aFlags);
        return;
      case SyntaxKind::Group:
        compile(aNode->body, aBackward, aNode->flags);
        return;
      case SyntaxKind::Capture: {
        const int32_t startReg = 2 * aNode->index;
        const int32_t first = aBackward ? startReg + 1 : startReg;
        const int32_t second = aBackward ? startReg : startReg + 1;
        undoableWrite(first, [&] { mW.EmitU16I32(OP_REG_GETS_POS, uint16_t(first), 0); });
        compile(aNode->body, aBackward, aFlags);
        undoableWrite(second, [&] { mW.EmitU16I32(OP_REG_GETS_POS, uint16_t(second), 0); });
        return;
      }
      case SyntaxKind::Lookaround:
        compileLookaround(aNode, aFlags);
        return;
      case SyntaxKind::BackReference:
        compileBackReference(aNode, aBackward, aFlags);
        return;
      case SyntaxKind::Quantifier:
        compileQuantifier(aNode, aBackward, aFlags);
        return;
    }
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

  void compileLiteral(SyntaxNode* aNode, bool aBackward, RegExpFlags aFlags) {
    const int32_t n = aNode->length;
    for (int32_t i = 0; i < n; ++i) {
      const char16_t unit = aNode->chars[i];
      const int16_t offset = int16_t(aBackward ? i - n : i);
      RangeList units(mZone, 2);
      unitEquivalents(unit, aFlags, &units);
      testUnits(&units, offset, i == 0 || aBackward);
    }
    mW.MovePosition(int16_t(aBackward ? -n : n));
  }

  // Loads the unit at pos + aOffset (failing past the input) and fails unless it is in aUnits.
  void testUnits(RangeList* aUnits, int16_t aOffset, bool aCheck) {
    (void)aCheck;
    const uint32_t limit = mOneByte ? 0xFF : 0xFFFF;
    RangeList clamped(mZone, aUnits->length());
    for (const CodePointRange& r : *aUnits) {
      if (r.from > limit) continue;
      clamped.Add(CodePointRange{r.from, std::min(r.to, limit)}, mZone);
    }
    if (clamped.isEmpty()) {
      fail();
      return;
    }
    mW.EmitU16Label(OP_LOAD_1, uint16_t(aOffset), &mBacktrack);
    if (clamped.length() == 1 && clamped[0].from == clamped[0].to) {
      mW.EmitU16Label(OP_IF_NE, uint16_t(clamped[0].from), &mBacktrack);
      return;
    }
    RegExpLabel match;
    emitRangeTest(clamped, 0, clamped.length(), &match, &mBacktrack);
    mW.Bind(&match);
  }

  // Jumps to aMatch when cur lies in ranges[aLo, aHi), else to aNoMatch.
  void emitRangeTest(const RangeList& aRanges, int32_t aLo, int32_t aHi, RegExpLabel* aMatch,
                     RegExpLabel* aNoMatch) {
    if (aHi - aLo <= 4) {
      for (int32_t i = aLo; i < aHi; ++i) {
        const CodePointRange& r = aRanges[i];
        if (r.from == r.to) {
          mW.EmitU16Label(OP_IF_EQ, uint16_t(r.from), aMatch);
        } else {
          mW.EmitU16U16Label(OP_IF_IN_RANGE, uint16_t(r.from), uint16_t(r.to), aMatch);
        }
      }
      mW.JumpTo(aNoMatch);
      return;
    }
    const int32_t mid = aLo + (aHi - aLo) / 2;
    RegExpLabel upper;
    mW.EmitU16Label(OP_IF_ABOVE, uint16_t(aRanges[mid - 1].to), &upper);
    emitRangeTest(aRanges, aLo, mid, aMatch, aNoMatch);
    mW.Bind(&upper);
    emitRangeTest(aRanges, mid, aHi, aMatch, aNoMatch);
  }

  // The code points a class node matches under the flags (closed over case when asked).
  void classCodePoints(SyntaxNode* aClass, RegExpFlags aFlags, RangeList* aOut) {
    RangeList* ranges = ClassRangesOf(aClass, mZone);
    for (const CodePointRange& r : *ranges) aOut->Add(r, mZone);
    CanonicalizeRanges(aOut);
    if ((aFlags & kIgnoreCase) && !(aClass->classFlags & kClassCaseFolded)) {
      if (IsUnicodeMode(aFlags)) {
        AddUnicodeCaseEquivalents(aOut, mZone);
      } else {
        AddCaseEquivalents(aOut, mZone);
      }
    }
    if (aClass->classFlags & kClassNegated) {
      RangeList negated(mZone, aOut->length() + 1);
      NegateRanges(aOut, &negated, mZone);
      aOut->Clear();
      for (const CodePointRange& r : negated) aOut->Add(r, mZone);
    }
  }

  void compileClassNode(SyntaxNode* aClass, bool aBackward, RegExpFlags aFlags) {
    RangeList ranges(mZone, 4);
    classCodePoints(aClass, aFlags, &ranges);
    compileCodePointClass(ranges, aBackward, aFlags);
  }

  // Matches one character of the canonical list aRanges and moves past it.
  void compileCodePointClass(const RangeList& aRanges, bool aBackward, RegExpFlags aFlags) {
    if (!unicodeTwoByte(aFlags)) {
      RangeList units(mZone, aRanges.length());
      for (const CodePointRange& r : aRanges) units.Add(r, mZone);
      testUnits(&units, int16_t(aBackward ? -1 : 0), true);
      mW.MovePosition(int16_t(aBackward ? -1 : 1));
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
    while (i < pieces.length()) {
      const uint32_t lead = pieces[i].lead;
      int32_t j = i;
      while (j < pieces.length() && pieces[j].lead == lead) j++;
      // Leads lead+1.. with the same trail list extend the group.
      uint32_t lastLead = lead;
      int32_t k = j;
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
      for (int32_t t = i; t < j; ++t) trailRanges.Add(CodePointRange{pieces[t].from, pieces[t].to}, mZone);
      const int16_t leadOffset = aBackward ? -2 : 0;
      const int16_t trailOffset = aBackward ? -1 : 1;
      mW.EmitU16Label(OP_LOAD_1, uint16_t(leadOffset), &nextGroup);
      RegExpLabel leadOk;
      if (lead == lastLead) {
        mW.EmitU16Label(OP_IF_NE, uint16_t(lead), &nextGroup);
      } else {
        mW.EmitU16U16Label(OP_IF_OUT_OF_RANGE, uint16_t(lead), uint16_t(lastLead), &nextGroup);
      }
      mW.EmitU16Label(OP_LOAD_1, uint16_t(trailOffset), &nextGroup);
      RegExpLabel trailOk;
      emitRangeTest(trailRanges, 0, trailRanges.length(), &trailOk, &nextGroup);
      mW.Bind(&trailOk);
      mW.MovePosition(int16_t(aBackward ? -2 : 2));
      mW.JumpTo(&done);
      mW.Bind(&nextGroup);
      i = k;
    }
    if (!bmp.isEmpty()) {
      const int16_t offset = aBackward ? -1 : 0;
      mW.EmitU16Label(OP_LOAD_1, uint16_t(offset), &mBacktrack);
      RegExpLabel match;
      emitRangeTest(bmp, 0, bmp.length(), &match, &mBacktrack);
      mW.Bind(&match);
      // A surrogate matches only where it does not belong to a pair.
      if (leads) {
        RegExpLabel notLead;
        mW.EmitU16U16Label(OP_IF_OUT_OF_RANGE, 0xD800, 0xDBFF, &notLead);
        mW.EmitU16Label(OP_LOAD_1, uint16_t(offset + 1), &notLead);
        mW.EmitU16U16Label(OP_IF_IN_RANGE, 0xDC00, 0xDFFF, &mBacktrack);
        mW.EmitU16Label(OP_LOAD_1, uint16_t(offset), &mBacktrack);
        mW.Bind(&notLead);
      }
      if (trails) {
        RegExpLabel notTrail;
        mW.EmitU16U16Label(OP_IF_OUT_OF_RANGE, 0xDC00, 0xDFFF, &notTrail);
        mW.EmitU16Label(OP_LOAD_1, uint16_t(offset - 1), &notTrail);
        mW.EmitU16U16Label(OP_IF_IN_RANGE, 0xD800, 0xDBFF, &mBacktrack);
        mW.Bind(&notTrail);
      }
      mW.MovePosition(int16_t(aBackward ? -1 : 1));
    } else {
      fail();
    }
    mW.Bind(&done);
  }

  // ---- class sets --------------------------------------------------------------------------

  void evaluate(SyntaxNode* aNode, ClassSetValue* aOut) {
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
      if (i == 0 || op == ClassSetOperation::Union) {
        aOut->set.addAll(v.set);
        for (ZoneList<uint32_t>* s : v.strings) {
          if (!HasString(aOut->strings, s)) aOut->strings.Add(s, mZone);
        }
      } else if (op == ClassSetOperation::Intersection) {
        aOut->set.retainAll(v.set);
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
    if (aNode->negated) {
      aOut->set.complement();
      aOut->strings.Clear();
    }
  }

  void compileClassSet(SyntaxNode* aNode, bool aBackward, RegExpFlags aFlags) {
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
      RegExpLabel next;
      mW.Emit(OP_SAVE_POS);
      mW.EmitLabel(OP_SAVE_TARGET, &next);
      const int32_t n = s->length();
      for (int32_t i = 0; i < n; ++i) {
        const uint32_t cp = (*s)[aBackward ? n - 1 - i : i];
        RangeList one(mZone, 2);
        one.Add(CodePointRange{cp, cp}, mZone);
        if (aFlags & kIgnoreCase) AddUnicodeCaseEquivalents(&one, mZone);
        compileCodePointClass(one, aBackward, aFlags);
      }
      mW.JumpTo(&end);
      mW.Bind(&next);
      mW.Emit(OP_RESTORE_POS);
    }
    RangeList ranges(mZone, 4);
    for (int32_t i = 0; i < value.set.getRangeCount(); ++i) {
      ranges.Add(CodePointRange{uint32_t(value.set.getRangeStart(i)),
                                uint32_t(value.set.getRangeEnd(i))},
                 mZone);
    }
    if (hasEmpty) {
      if (!ranges.isEmpty()) {
        RegExpLabel next;
        mW.Emit(OP_SAVE_POS);
        mW.EmitLabel(OP_SAVE_TARGET, &next);
        compileCodePointClass(ranges, aBackward, aFlags);
        mW.JumpTo(&end);
        mW.Bind(&next);
        mW.Emit(OP_RESTORE_POS);
      }
    } else if (ranges.isEmpty()) {
      fail();
    } else {
      compileCodePointClass(ranges, aBackward, aFlags);
    }
    mW.Bind(&end);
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
        mW.EmitU16Label(OP_IF_NOT_AT_START, 0, &mBacktrack);
        return;
      case AssertionType::EndOfInput: {
        RegExpLabel ok;
        mW.EmitU16Label(OP_IF_OUT_OF_INPUT, 0, &ok);
        fail();
        mW.Bind(&ok);
        return;
      }
      case AssertionType::StartOfLine: {
        RegExpLabel ok;
        mW.EmitU16Label(OP_IF_AT_START, 0, &ok);
        mW.EmitU16Label(OP_LOAD_1, uint16_t(int16_t(-1)), &ok);
        lineTerminatorTest(&ok, &mBacktrack);
        mW.Bind(&ok);
        return;
      }
      case AssertionType::EndOfLine: {
        RegExpLabel ok;
        mW.EmitU16Label(OP_LOAD_1, 0, &ok);
        lineTerminatorTest(&ok, &mBacktrack);
        mW.Bind(&ok);
        return;
      }
      case AssertionType::EndOfInputOrFinalLineTerminator: {
        RegExpLabel ok, notCrLf, lone;
        mW.EmitU16Label(OP_LOAD_1, 0, &ok);
        mW.EmitU16Label(OP_IF_NE, 0x0D, &notCrLf);
        mW.EmitU16Label(OP_LOAD_1, 1, &ok);  // CR at the very end
        mW.EmitU16Label(OP_IF_NE, 0x0A, &mBacktrack);
        mW.EmitU16Label(OP_IF_OUT_OF_INPUT, 2, &ok);
        fail();
        mW.Bind(&notCrLf);
        lineTerminatorTest(&lone, &mBacktrack);
        mW.Bind(&lone);
        mW.EmitU16Label(OP_IF_OUT_OF_INPUT, 1, &ok);
        fail();
        mW.Bind(&ok);
        return;
      }
      case AssertionType::WordBoundary:
      case AssertionType::NonWordBoundary: {
        RangeList word(mZone, 4);
        wordRanges(aFlags, &word);
        RegExpLabel beforeWord, beforeNot, ok;
        mW.EmitU16Label(OP_LOAD_1, uint16_t(int16_t(-1)), &beforeNot);
        emitRangeTest(word, 0, word.length(), &beforeWord, &beforeNot);
        const bool boundary = aType == AssertionType::WordBoundary;
        // Word before: a boundary needs no word after.
        mW.Bind(&beforeWord);
        {
          RegExpLabel afterWord, afterNot;
          mW.EmitU16Label(OP_LOAD_1, 0, &afterNot);
          emitRangeTest(word, 0, word.length(), &afterWord, &afterNot);
          mW.Bind(&afterWord);
          if (boundary) fail(); else mW.JumpTo(&ok);
          mW.Bind(&afterNot);
          if (boundary) mW.JumpTo(&ok); else fail();
        }
        mW.Bind(&beforeNot);
        {
          RegExpLabel afterWord, afterNot;
          mW.EmitU16Label(OP_LOAD_1, 0, &afterNot);
          emitRangeTest(word, 0, word.length(), &afterWord, &afterNot);
          mW.Bind(&afterWord);
          if (boundary) mW.JumpTo(&ok); else fail();
          mW.Bind(&afterNot);
          if (boundary) fail(); else mW.JumpTo(&ok);
        }
        mW.Bind(&ok);
        return;
      }
    }
    HLV_CRASH("unreachable code");
  }

  // ---- lookarounds and back-references -----------------------------------------------------

  void compileLookaround(SyntaxNode* aNode, RegExpFlags aFlags) {
    const int32_t depth = allocateRegister();
    const int32_t position = allocateRegister();
    if (mTooBig) return;
    const bool backward = aNode->lookaroundType == 1;
    const int32_t clearFrom = 2 * (aNode->captureFrom + 1);
    const int32_t clearTo = 2 * (aNode->captureFrom + aNode->captureCount) + 1;
    mW.EmitU16(OP_REG_GETS_DEPTH, uint16_t(depth));
    mW.EmitU16I32(OP_REG_GETS_POS, uint16_t(position), 0);
    if (aNode->positive) {
      compile(aNode->body, backward, aFlags);
      mW.EmitU16(OP_POS_GETS_REG, uint16_t(position));
      mW.EmitU16(OP_DEPTH_GETS_REG, uint16_t(depth));
      resetOnBacktrack(clearFrom, clearTo);
      return;
    }
    RegExpLabel notMatched;
    mW.EmitLabel(OP_SAVE_TARGET, &notMatched);
    compile(aNode->body, backward, aFlags);
    mW.EmitU16(OP_DEPTH_GETS_REG, uint16_t(depth));
    if (clearFrom <= clearTo) mW.EmitU16I32(OP_REG_RESET_RANGE, uint16_t(clearFrom), clearTo);
    fail();
    mW.Bind(&notMatched);
    mW.EmitU16(OP_POS_GETS_REG, uint16_t(position));
  }

  void compileBackReference(SyntaxNode* aNode, bool aBackward, RegExpFlags aFlags) {
    Bytecode op;
    if (aFlags & kIgnoreCase) {
      op = IsUnicodeMode(aFlags) ? (aBackward ? OP_IF_BACKREF_NE_FOLD_UNICODE_BACK
                                              : OP_IF_BACKREF_NE_FOLD_UNICODE)
                                 : (aBackward ? OP_IF_BACKREF_NE_FOLD_BACK : OP_IF_BACKREF_NE_FOLD);
    } else {
      op = aBackward ? OP_IF_BACKREF_NE_BACK : OP_IF_BACKREF_NE;
    }
    const int32_t n = aNode->captures->length();
    if (n == 1) {
      mW.EmitU16Label(op, uint16_t(2 * (*aNode->captures)[0]->index), &mBacktrack);
      return;
    }
    // Duplicate names: the group that took part is the one compared.
    RegExpLabel done;
    for (SyntaxNode* capture : *aNode->captures) {
      RegExpLabel skip;
      const int32_t reg = 2 * capture->index;
      mW.EmitU16I32Label(OP_IF_REG_BELOW, uint16_t(reg), 0, &skip);
      mW.EmitU16Label(op, uint16_t(reg), &mBacktrack);
      mW.JumpTo(&done);
      mW.Bind(&skip);
    }
    mW.Bind(&done);
  }

  // ---- quantifiers -------------------------------------------------------------------------

  // Bodies of one character without captures repeat without a counter of their own.
  static bool IsSingleCharacter(SyntaxNode* aNode, bool aUnicodeTwoByte) {
    if (aNode->kind == SyntaxKind::Literal) return aNode->length == 1;
    if (aNode->kind == SyntaxKind::ClassRanges) return !aUnicodeTwoByte;
    return false;
  }

  void compileQuantifier(SyntaxNode* aNode, bool aBackward, RegExpFlags aFlags) {
    const RangeList* follow = mFollowFirst;
    mFollowFirst = nullptr;
    SyntaxNode* body = aNode->body;
    const int32_t min = aNode->min;
    const int32_t max = aNode->max;
    if (max == 0) return;
    const QuantifierType type = QuantifierType(aNode->quantifierType);
    if (type == QuantifierType::Possessive) {
      // Matched greedily once, then never given back.
      const int32_t depth = allocateRegister();
      if (mTooBig) return;
      mW.EmitU16(OP_REG_GETS_DEPTH, uint16_t(depth));
      SyntaxNode copy = *aNode;
      copy.quantifierType = int32_t(QuantifierType::Greedy);
      compileQuantifier(&copy, aBackward, aFlags);
      mW.EmitU16(OP_DEPTH_GETS_REG, uint16_t(depth));
      return;
    }
    const bool greedy = type == QuantifierType::Greedy;
    int32_t low = kInfinity, high = -1;
    CaptureSpan(body, &low, &high);
    const bool hasCaptures = low <= high;

    if (greedy && !hasCaptures && max == kInfinity && min <= 8 &&
        IsSingleCharacter(body, unicodeTwoByte(aFlags))) {
      for (int32_t i = 0; i < min; ++i) compile(body, aBackward, aFlags);
      emitGreedyCharacterLoop(body, aBackward, aFlags, follow);
      return;
    }

    // The general loop: a counter, the start of the iteration for the empty check, captures
    // cleared at every iteration.
    const bool needCounter = min > 0 || max != kInfinity;
    const bool canBeEmpty = body->minLength == 0;
    const int32_t counter = needCounter ? allocateRegister() : -1;
    const int32_t iterationStart = canBeEmpty ? allocateRegister() : -1;
    if (mTooBig) return;
    if (needCounter) {
      undoableWrite(counter, [&] { mW.EmitU16I32(OP_REG_GETS_VALUE, uint16_t(counter), 0); });
    }
    RegExpLabel loop, bodyStart, exit, more;
    mW.Bind(&loop);
    if (min > 0) mW.EmitU16I32Label(OP_IF_REG_BELOW, uint16_t(counter), min, &bodyStart);
    if (max != kInfinity) mW.EmitU16I32Label(OP_IF_REG_AT_LEAST, uint16_t(counter), max, &exit);
    if (greedy) {
      mW.Emit(OP_SAVE_POS);
      mW.EmitLabel(OP_SAVE_TARGET, &more);  // on failure: leave the loop
    } else {
      mW.Emit(OP_SAVE_POS);
      mW.EmitLabel(OP_SAVE_TARGET, &more);  // on failure: one more iteration
      mW.JumpTo(&exit);
      mW.Bind(&more);
      mW.Emit(OP_RESTORE_POS);
    }
    mW.Bind(&bodyStart);
    if (canBeEmpty) {
      undoableWrite(iterationStart,
                    [&] { mW.EmitU16I32(OP_REG_GETS_POS, uint16_t(iterationStart), 0); });
    }
    if (hasCaptures) undoableReset(2 * low, 2 * high + 1);
    compile(body, aBackward, aFlags);
    if (canBeEmpty) {
      // An iteration past the minimum that matched nothing fails.
      RegExpLabel progressed;
      if (min > 0) mW.EmitU16I32Label(OP_IF_REG_BELOW, uint16_t(counter), min, &progressed);
      mW.EmitU16Label(OP_IF_REG_IS_POS, uint16_t(iterationStart), &mBacktrack);
      mW.Bind(&progressed);
    }
    if (needCounter) {
      undoableWrite(counter, [&] { mW.EmitU16I32(OP_REG_ADD, uint16_t(counter), 1); });
    }
    mW.JumpTo(&loop);
    if (greedy) {
      mW.Bind(&more);
      mW.Emit(OP_RESTORE_POS);
    }
    mW.Bind(&exit);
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
    if (clamped.isEmpty()) return;  // matches nothing: zero repetitions
    RegExpLabel loop, match, done, back, cont;
    mW.Emit(OP_SAVE_POS);
    mW.Bind(&loop);
    mW.EmitU16Label(OP_LOAD_1, uint16_t(offset), &done);
    if (clamped.length() == 1 && clamped[0].from == clamped[0].to) {
      mW.EmitU16Label(OP_IF_NE, uint16_t(clamped[0].from), &done);
    } else {
      emitRangeTest(clamped, 0, clamped.length(), &match, &done);
      mW.Bind(&match);
    }
    mW.MovePosition(step);
    mW.JumpTo(&loop);
    mW.Bind(&done);
    mW.Emit(OP_SAVE_POS);
    mW.EmitLabel(OP_SAVE_TARGET, &back);
    mW.JumpTo(&cont);
    mW.Bind(&back);
    mW.Emit(OP_RESTORE_POS);
    RegExpLabel retry, ok;
    mW.Bind(&retry);
    mW.EmitLabel(OP_IF_STALLED, &mBacktrack);
    mW.MovePosition(int16_t(-step));
    if (aFollow) {
      mW.EmitU16Label(OP_LOAD_1, 0, &retry);
      emitRangeTest(*aFollow, 0, aFollow->length(), &ok, &retry);
      mW.Bind(&ok);
    }
    mW.Emit(OP_SAVE_POS);
    mW.EmitLabel(OP_SAVE_TARGET, &back);
    mW.Bind(&cont);
  }

  Zone* mZone;
  RegExpFlags mFlags;
  bool mOneByte;
  RegExpCompileOptions mOptions;
  int32_t mNextRegister;
  bool mTooBig = false;
  // First units of the term after the quantifier being compiled, when known.
  const RangeList* mFollowFirst = nullptr;
  RegExpBytecodeWriter mW;
  RegExpLabel mBacktrack;
};

}  // namespace

CompileStatus CompileRegExpBytecode(Zone* aZone, SyntaxNode* aTree, int32_t aCaptureCount,
                                    RegExpFlags aFlags, const RegExpCompileOptions& aOptions,
                                    RegExpProgram* aProgram) {
  Compiler compiler(aZone, aCaptureCount, aFlags, aOptions);
  return compiler.Compile(aTree, aProgram);
}

}  // namespace js::irregexp
