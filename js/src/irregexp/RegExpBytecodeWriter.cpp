/*
 * Turns calls such as BranchIfChar or PushPosition into variable-length instructions in one
 * growing byte buffer, and holds a case fold and two surrogate helpers built from such calls.
 * Append reserves an instruction, the Put functions fill its operands, and PutLabel either writes
 * a known target or threads the operand onto the label's chain, which BindLabel later walks and
 * patches. mPc is the shared write cursor; it moves back when a jump is dropped or a move is
 * fused. A null label stands for the common backtrack, which FinishCode binds as the last step.
 */
#include "js/src/irregexp/RegExpBytecodeWriter.h"

#include <stdlib.h>
#include <string.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/hlvglue/Assertions.h"

namespace js::irregexp {

// Maps a unit to its one-unit upper case, or to itself where that does not work out. 0xE9 gives
// 0xC9. 0xDF becomes the two letters SS, so the length test returns 0xDF. 0x17F becomes S (0x53),
// and the ASCII test returns 0x17F, so a non-ASCII unit does not fold onto an ASCII one.
uint32_t RegExpFoldCaseBmp(uint32_t aCh) {
  HLV_RELEASE_ASSERT((aCh) <= (0xffff));
  icu::UnicodeString s{UChar(aCh)};
  s.toUpper();
  if (s.length() != 1) return aCh;
  const uint32_t upper = s.charAt(0);
  if (upper < 128 && aCh >= 128) return aCh;
  return upper;
}

// Jumps to aLabel when aCpOffset points between the halves of a pair: the unit there must be a
// trail and the one before it a lead. A load that runs past the input goes to done, since no pair
// reaches over an edge. Both loads replace the current character, so code that follows has to load
// its own.
void RegExpEmitter::BranchIfInSurrogatePair(int32_t aCpOffset, RegExpLabel* aLabel) {
  RegExpLabel done;
  LoadChars(aCpOffset, &done, true, 1);
  BranchIfCharOutsideRange(0xDC00, 0xDFFF, &done);
  LoadChars(aCpOffset - 1, &done, true, 1);
  BranchIfCharInRange(0xD800, 0xDBFF, aLabel);
  BindLabel(&done);
}

// Steps over one code point, or goes to aOnEnd when no unit is left. Two units are taken only for
// a lead followed by a trail: D83D DE00 moves by 2, while D83D 0041, or D83D as the last unit,
// moves by 1 through the single label.
void RegExpEmitter::MoveByCodePoint(bool aUnicode, RegExpLabel* aOnEnd) {
  if (!aUnicode || mMode != kTwoByte) {
    BranchIfOutsideInput(0, aOnEnd);
    MovePosition(1);
    return;
  }
  RegExpLabel single, end;
  LoadChars(0, aOnEnd, true, 1);
  BranchIfCharOutsideRange(0xD800, 0xDBFF, &single);
  LoadChars(1, &single, true, 1);
  BranchIfCharOutsideRange(0xDC00, 0xDFFF, &single);
  MovePosition(2);
  JumpTo(&end);
  BindLabel(&single);
  MovePosition(1);
  BindLabel(&end);
}

RegExpBytecodeWriter::~RegExpBytecodeWriter() { free(mBuffer); }

// The returned pointer holds only until the next Append, which may move the buffer through
// realloc. Callers that have a label therefore note mPc before the call and pass PutLabel an
// offset, not a pointer.
uint8_t* RegExpBytecodeWriter::Append(Bytecode aOp) {
  const int32_t length = kBytecodeLengths[aOp];
  const int32_t needed = mPc + length;
  if (needed > mCapacity) {
    int32_t size;
    // Capacity doubles from 1024 up to 1 MiB and after that is rounded up to a whole MiB: 1030
    // bytes needed give 2048, and 0x100001 give 0x200000.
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
  // mPc may have been moved back over a dropped jump or a fused move, so these bytes can hold old
  // operands. BranchIfTableBit depends on the zeros, as it only ORs bits in.
  memset(at, 0, size_t(length));
  at[0] = aOp;
  mPc = needed;
  return at;
}

// Keeps the low 16 bits, so a negative offset is stored in two's complement: -1 becomes 0xFFFF.
// Going through memcpy means the operand needs no alignment.
void RegExpBytecodeWriter::PutU16(uint8_t* aAt, int aOffset, uint32_t aValue) {
  const uint16_t v = uint16_t(aValue);
  memcpy(aAt + aOffset, &v, 2);
}

void RegExpBytecodeWriter::PutU32(uint8_t* aAt, int aOffset, uint32_t aValue) {
  memcpy(aAt + aOffset, &aValue, 4);
}

// While a label is unbound, its jumps form a list inside the code: each operand holds the offset
// of the previous one and the label holds the latest. With jumps whose operands lie at 4 and then
// 12, offset 4 holds 0, offset 12 holds 4, and position is 24.
void RegExpBytecodeWriter::PutLabel(int32_t aOperandOffset, RegExpLabel* aLabel) {
  if (!aLabel) aLabel = &mBacktrack;
  int32_t value;
  if (aLabel->isBound()) {
    value = aLabel->offset();
  } else {
    // Zero can end the chain because offset 0 is an opcode byte and so is not the place of an
    // operand.
    value = aLabel->isLinked() ? aLabel->offset() : 0;
    aLabel->position = aOperandOffset << 1;
  }
  memcpy(mBuffer + aOperandOffset, &value, 4);
}

void RegExpBytecodeWriter::EmitU16Label(Bytecode aOp, uint32_t aValue, RegExpLabel* aLabel) {
  const int32_t start = mPc;
  uint8_t* at = Append(aOp);
  PutU16(at, 2, aValue);
  PutLabel(start + 4, aLabel);
}

// Clearing mFusedEnd keeps a JumpTo that follows from fusing with a move emitted before this
// label. Fusing rewinds mPc, and the label would then point into the fused instruction, so jumps
// to it would go astray.
void RegExpBytecodeWriter::BindLabel(RegExpLabel* aLabel) {
  mFusedEnd = -1;
  // A jump to the very next instruction is dropped, unless another label was bound after it.
  if (aLabel->isLinked() && aLabel->offset() == mPc - 4 && mBuffer[mPc - 8] == OP_JUMP &&
      mLastBound != mPc) {
    // The operand of the dropped jump holds the rest of the chain, so the label takes that as its
    // new head, or is left with nothing waiting.
    const int32_t previous = ReadI32(mBuffer + mPc - 4);
    aLabel->position = previous ? previous << 1 : -2;
    mPc -= 8;
  }
  if (aLabel->isLinked()) {
    int32_t at = aLabel->offset();
    while (at != 0) {
      // The link has to be read before the target overwrites it, since both use the same four
      // bytes.
      const int32_t next = ReadI32(mBuffer + at);
      memcpy(mBuffer + at, &mPc, 4);
      at = next;
    }
  }
  // The low bit tells the states apart: bound at 40 is stored as 81, while a waiting operand at 12
  // is stored as 24.
  aLabel->position = 2 * mPc + 1;
  mLastBound = mPc;
}

// The jumps collected on mBacktrack land on the one backtrack instruction appended here. The
// caller owns the returned block, and clearing mBuffer keeps the destructor from freeing it.
// mBacktrack stays bound afterwards, so a writer serves for one program.
uint8_t* RegExpBytecodeWriter::FinishCode(uint32_t* aLength) {
  BindLabel(&mBacktrack);
  TakeBacktrack();
  uint32_t length = uint32_t(mPc);
  uint8_t* code = mBuffer;
  mBuffer = nullptr;
  mCapacity = mPc = 0;
  if (mPeephole) {
    uint32_t newLength = 0;
    uint8_t* optimized = PeepholeOptimize(code, length, &newLength);
    free(code);
    code = optimized;
    length = newLength;
  }
  *aLength = length;
  return code;
}

// Records where the move begins and ends. If mPc still equals mFusedEnd when JumpTo is called, it
// rewinds to mFusedStart and writes a single OP_POS_ADD_JUMP carrying mFusedBy.
void RegExpBytecodeWriter::MovePosition(int32_t aBy) {
  if (aBy == 0) return;
  mFusedStart = mPc;
  mFusedBy = aBy;
  PutU16(Append(OP_POS_ADD), 2, uint32_t(aBy));
  mFusedEnd = mPc;
}

void RegExpBytecodeWriter::JumpTo(RegExpLabel* aLabel) {
  if (mFusedEnd == mPc && mFusedStart >= 0) {
    mPc = mFusedStart;
    mFusedEnd = -1;
    EmitU16Label(OP_POS_ADD_JUMP, uint32_t(mFusedBy), aLabel);
    return;
  }
  const int32_t start = mPc;
  Append(OP_JUMP);
  PutLabel(start + 4, aLabel);
}

void RegExpBytecodeWriter::AddToRegister(int32_t aReg, int32_t aBy) {
  uint8_t* at = Append(OP_REG_ADD);
  PutU16(at, 2, uint32_t(aReg));
  PutU16(at, 4, uint32_t(aBy));
}

void RegExpBytecodeWriter::TakeBacktrack() {
  PutU16(Append(OP_BACKTRACK), 2, uint32_t(mCanFallBack ? -3 : 0));
}

// A value of 0x10000 or more does not fit the 16-bit operand and takes the instruction with a
// 32-bit one, whose label lies at offset 8 in place of 4.
void RegExpBytecodeWriter::BranchIfChar(uint32_t aC, RegExpLabel* aLabel) {
  if (aC < 0x10000) {
    EmitU16Label(OP_IF_EQ, aC, aLabel);
    return;
  }
  const int32_t start = mPc;
  PutU32(Append(OP_IF_EQ_32), 4, aC);
  PutLabel(start + 8, aLabel);
}

void RegExpBytecodeWriter::BranchIfNotChar(uint32_t aC, RegExpLabel* aLabel) {
  if (aC < 0x10000) {
    EmitU16Label(OP_IF_NE, aC, aLabel);
    return;
  }
  const int32_t start = mPc;
  PutU32(Append(OP_IF_NE_32), 4, aC);
  PutLabel(start + 8, aLabel);
}

void RegExpBytecodeWriter::BranchIfMaskedChar(uint32_t aC, uint32_t aMask, RegExpLabel* aLabel) {
  const int32_t start = mPc;
  if (aC < 0x10000) {
    uint8_t* at = Append(OP_IF_MASK_EQ);
    PutU16(at, 2, aC);
    PutU32(at, 4, aMask);
    PutLabel(start + 8, aLabel);
  } else {
    uint8_t* at = Append(OP_IF_MASK_EQ_32);
    PutU32(at, 4, aC);
    PutU32(at, 8, aMask);
    PutLabel(start + 12, aLabel);
  }
}

void RegExpBytecodeWriter::BranchIfNotMaskedChar(uint32_t aC, uint32_t aMask, RegExpLabel* aLabel) {
  const int32_t start = mPc;
  if (aC < 0x10000) {
    uint8_t* at = Append(OP_IF_MASK_NE);
    PutU16(at, 2, aC);
    PutU32(at, 4, aMask);
    PutLabel(start + 8, aLabel);
  } else {
    uint8_t* at = Append(OP_IF_MASK_NE_32);
    PutU32(at, 4, aC);
    PutU32(at, 8, aMask);
    PutLabel(start + 12, aLabel);
  }
}

void RegExpBytecodeWriter::BranchIfNotMinusMaskedChar(uint16_t aC, uint16_t aMinus, uint16_t aMask,
                                                      RegExpLabel* aLabel) {
  const int32_t start = mPc;
  uint8_t* at = Append(OP_IF_MINUS_MASK_NE);
  PutU16(at, 2, aC);
  PutU16(at, 4, aMinus);
  PutU16(at, 6, aMask);
  PutLabel(start + 8, aLabel);
}

void RegExpBytecodeWriter::BranchIfCharAbove(uint16_t aLimit, RegExpLabel* aLabel) {
  EmitU16Label(OP_IF_ABOVE, aLimit, aLabel);
}

void RegExpBytecodeWriter::BranchIfCharBelow(uint16_t aLimit, RegExpLabel* aLabel) {
  EmitU16Label(OP_IF_BELOW, aLimit, aLabel);
}

void RegExpBytecodeWriter::BranchIfLoopStalled(RegExpLabel* aLabel) {
  const int32_t start = mPc;
  Append(OP_IF_STALLED);
  PutLabel(start + 4, aLabel);
}

void RegExpBytecodeWriter::BranchIfAtStart(int32_t aCpOffset, RegExpLabel* aLabel) {
  EmitU16Label(OP_IF_AT_START, uint32_t(aCpOffset), aLabel);
}

void RegExpBytecodeWriter::BranchIfNotAtStart(int32_t aCpOffset, RegExpLabel* aLabel) {
  EmitU16Label(OP_IF_NOT_AT_START, uint32_t(aCpOffset), aLabel);
}

void RegExpBytecodeWriter::BranchIfBackrefDiffers(int32_t aStartReg, bool aBackward,
                                                  RegExpLabel* aLabel) {
  EmitU16Label(aBackward ? OP_IF_BACKREF_NE_BACK : OP_IF_BACKREF_NE, uint32_t(aStartReg), aLabel);
}

void RegExpBytecodeWriter::BranchIfBackrefDiffersFolded(int32_t aStartReg, bool aBackward,
                                                        bool aUnicode, RegExpLabel* aLabel) {
  const Bytecode op =
      aUnicode ? (aBackward ? OP_IF_BACKREF_NE_FOLD_UNICODE_BACK : OP_IF_BACKREF_NE_FOLD_UNICODE)
               : (aBackward ? OP_IF_BACKREF_NE_FOLD_BACK : OP_IF_BACKREF_NE_FOLD);
  EmitU16Label(op, uint32_t(aStartReg), aLabel);
}

void RegExpBytecodeWriter::BranchIfCharInRange(uint16_t aFrom, uint16_t aTo, RegExpLabel* aLabel) {
  const int32_t start = mPc;
  uint8_t* at = Append(OP_IF_IN_RANGE);
  PutU16(at, 2, aFrom);
  PutU16(at, 4, aTo);
  PutLabel(start + 8, aLabel);
}

void RegExpBytecodeWriter::BranchIfCharOutsideRange(uint16_t aFrom, uint16_t aTo,
                                                    RegExpLabel* aLabel) {
  const int32_t start = mPc;
  uint8_t* at = Append(OP_IF_OUT_OF_RANGE);
  PutU16(at, 2, aFrom);
  PutU16(at, 4, aTo);
  PutLabel(start + 8, aLabel);
}

// Packs 128 table bytes into 16 bytes of bits that start at offset 8, after the label. Entry 97
// sets bit 1 (97 & 7) of byte 12 (97 >> 3), which is at[20].
void RegExpBytecodeWriter::BranchIfTableBit(const uint8_t* aTable, RegExpLabel* aLabel) {
  const int32_t start = mPc;
  uint8_t* at = Append(OP_IF_TABLE_BIT);
  for (int c = 0; c < 128; ++c) {
    if (aTable[c]) at[8 + (c >> 3)] |= uint8_t(1 << (c & 7));
  }
  PutLabel(start + 4, aLabel);
}

void RegExpBytecodeWriter::BranchIfOutsideInput(int32_t aCpOffset, RegExpLabel* aLabel) {
  EmitU16Label(OP_IF_OUT_OF_INPUT, uint32_t(aCpOffset), aLabel);
}

void RegExpBytecodeWriter::BranchIfNotInClass(char aLetter, RegExpLabel* aLabel) {
  const int32_t start = mPc;
  uint8_t* at = Append(OP_IF_NOT_CLASS);
  at[1] = uint8_t(aLetter);
  PutLabel(start + 4, aLabel);
}

void RegExpBytecodeWriter::FailMatch() { Append(OP_FAIL_MATCH); }

void RegExpBytecodeWriter::BranchIfRegisterAtLeast(int32_t aReg, int32_t aValue,
                                                   RegExpLabel* aLabel) {
  const int32_t start = mPc;
  uint8_t* at = Append(OP_IF_REG_AT_LEAST);
  PutU16(at, 2, uint32_t(aReg));
  PutU32(at, 4, uint32_t(aValue));
  PutLabel(start + 8, aLabel);
}

void RegExpBytecodeWriter::BranchIfRegisterBelow(int32_t aReg, int32_t aValue,
                                                 RegExpLabel* aLabel) {
  const int32_t start = mPc;
  uint8_t* at = Append(OP_IF_REG_BELOW);
  PutU16(at, 2, uint32_t(aReg));
  PutU32(at, 4, uint32_t(aValue));
  PutLabel(start + 8, aLabel);
}

void RegExpBytecodeWriter::BranchIfRegisterIsPosition(int32_t aReg, RegExpLabel* aLabel) {
  EmitU16Label(OP_IF_REG_IS_POS, uint32_t(aReg), aLabel);
}

// One check on the last unit the caller will need can replace the check on the load: offset 0,
// count 1 and aEatsAtLeast 5 test offset 4 and then load unchecked. When the offsets do not fit 16
// bits, the load keeps its own check.
void RegExpBytecodeWriter::DoLoadChars(int32_t aCpOffset, RegExpLabel* aOnEnd, bool aCheckBounds,
                                       int32_t aCount, int32_t aEatsAtLeast) {
  if (aCheckBounds && aEatsAtLeast > aCount) {
    const int32_t end = aCpOffset + aEatsAtLeast - 1;
    if (aEatsAtLeast <= 32768 && aCpOffset >= -32768 && aCpOffset <= 32767 && end <= 32767 &&
        end != -32768) {
      BranchIfOutsideInput(end, aOnEnd);
      aCheckBounds = false;
    }
  }
  HLV_RELEASE_ASSERT(aCpOffset >= kMinCPOffset && aCpOffset <= kMaxCPOffset);
  if (aCheckBounds) {
    // Any count other than 2 or 4 falls to the one-unit load.
    const Bytecode op = aCount == 2 ? OP_LOAD_2 : aCount == 4 ? OP_LOAD_4 : OP_LOAD_1;
    EmitU16Label(op, uint32_t(aCpOffset), aOnEnd);
  } else {
    const Bytecode op = aCount == 2   ? OP_LOAD_2_UNCHECKED
                        : aCount == 4 ? OP_LOAD_4_UNCHECKED
                                      : OP_LOAD_1_UNCHECKED;
    PutU16(Append(op), 2, uint32_t(aCpOffset));
  }
}

void RegExpBytecodeWriter::PopPosition() { Append(OP_RESTORE_POS); }

void RegExpBytecodeWriter::PopIntoRegister(int32_t aReg) {
  PutU16(Append(OP_RESTORE_REG), 2, uint32_t(aReg));
}

void RegExpBytecodeWriter::PushBacktrackTarget(RegExpLabel* aLabel) {
  const int32_t start = mPc;
  Append(OP_SAVE_TARGET);
  PutLabel(start + 4, aLabel);
}

void RegExpBytecodeWriter::PushPosition() { Append(OP_SAVE_POS); }

void RegExpBytecodeWriter::PushRegisterValue(int32_t aReg, bool aCheckLimit) {
  uint8_t* at = Append(OP_SAVE_REG);
  PutU16(at, 2, uint32_t(aReg));
  at[4] = aCheckLimit ? 1 : 0;
}

void RegExpBytecodeWriter::LoadPositionFromRegister(int32_t aReg) {
  PutU16(Append(OP_POS_GETS_REG), 2, uint32_t(aReg));
}

void RegExpBytecodeWriter::LoadStackPointerFromRegister(int32_t aReg) {
  PutU16(Append(OP_DEPTH_GETS_REG), 2, uint32_t(aReg));
}

void RegExpBytecodeWriter::SetPositionFromEnd(int32_t aBy) {
  PutU16(Append(OP_POS_FROM_END), 2, uint32_t(aBy));
}

void RegExpBytecodeWriter::StoreRegister(int32_t aReg, int32_t aValue) {
  uint8_t* at = Append(OP_REG_GETS_VALUE);
  PutU16(at, 2, uint32_t(aReg));
  PutU32(at, 4, uint32_t(aValue));
}

bool RegExpBytecodeWriter::SucceedMatch() {
  Append(OP_ACCEPT_MATCH);
  return false;
}

void RegExpBytecodeWriter::StorePositionInRegister(int32_t aReg, int32_t aCpOffset) {
  uint8_t* at = Append(OP_REG_GETS_POS);
  PutU16(at, 2, uint32_t(aReg));
  PutU16(at, 4, uint32_t(aCpOffset));
}

void RegExpBytecodeWriter::ResetRegisters(int32_t aFrom, int32_t aTo) {
  uint8_t* at = Append(OP_REG_RESET_RANGE);
  PutU16(at, 2, uint32_t(aFrom));
  PutU16(at, 4, uint32_t(aTo));
}

void RegExpBytecodeWriter::StoreStackPointerInRegister(int32_t aReg) {
  PutU16(Append(OP_REG_GETS_DEPTH), 2, uint32_t(aReg));
}

}  // namespace js::irregexp
