// The bytecode back end of the emission interface: instructions appended to a growing buffer,
// forward jumps chained through their own operands until their label is bound, every jump
// operand recorded with its target, and a position step directly followed by a jump fused into
// one instruction. FinishCode ends the program with the shared backtrack and hands it out,
// copied or rewritten by the peephole pass.
#ifndef JS_SRC_IRREGEXP_REGEXPBYTECODEWRITER_H_
#define JS_SRC_IRREGEXP_REGEXPBYTECODEWRITER_H_

#include <stdint.h>

#include "js/src/irregexp/RegExpBytecode.h"
#include "js/src/irregexp/RegExpEmitter.h"

namespace js::irregexp {

class RegExpBytecodeWriter final : public RegExpEmitter {
 public:
  RegExpBytecodeWriter(Zone* aZone, CharacterMode aMode) : RegExpEmitter(aZone, aMode) {}
  ~RegExpBytecodeWriter() override;

  int32_t pc() const { return mPc; }
  const uint8_t* bytes() const { return mBuffer; }
  // Whether the peephole pass runs in FinishCode (the process-wide option by default).
  void SetPeephole(bool aOn) { mPeephole = aOn; }

  uint8_t* FinishCode(uint32_t* aLength) override;
  void MovePosition(int32_t aBy) override;
  void AddToRegister(int32_t aReg, int32_t aBy) override;
  void TakeBacktrack() override;
  void BindLabel(RegExpLabel* aLabel) override;
  void BranchIfChar(uint32_t aC, RegExpLabel* aLabel) override;
  void BranchIfMaskedChar(uint32_t aC, uint32_t aMask, RegExpLabel* aLabel) override;
  void BranchIfCharAbove(uint16_t aLimit, RegExpLabel* aLabel) override;
  void BranchIfCharBelow(uint16_t aLimit, RegExpLabel* aLabel) override;
  void BranchIfLoopStalled(RegExpLabel* aLabel) override;
  void BranchIfAtStart(int32_t aCpOffset, RegExpLabel* aLabel) override;
  void BranchIfNotAtStart(int32_t aCpOffset, RegExpLabel* aLabel) override;
  void BranchIfBackrefDiffers(int32_t aStartReg, bool aBackward, RegExpLabel* aLabel) override;
  void BranchIfBackrefDiffersFolded(int32_t aStartReg, bool aBackward, bool aUnicode,
                                    RegExpLabel* aLabel) override;
  void BranchIfNotChar(uint32_t aC, RegExpLabel* aLabel) override;
  void BranchIfNotMaskedChar(uint32_t aC, uint32_t aMask, RegExpLabel* aLabel) override;
  void BranchIfNotMinusMaskedChar(uint16_t aC, uint16_t aMinus, uint16_t aMask,
                                  RegExpLabel* aLabel) override;
  void BranchIfCharInRange(uint16_t aFrom, uint16_t aTo, RegExpLabel* aLabel) override;
  void BranchIfCharOutsideRange(uint16_t aFrom, uint16_t aTo, RegExpLabel* aLabel) override;
  bool BranchIfCharInRangeList(const RangeList&, RegExpLabel*) override { return false; }
  bool BranchIfCharNotInRangeList(const RangeList&, RegExpLabel*) override { return false; }
  void BranchIfTableBit(const uint8_t* aTable, RegExpLabel* aLabel) override;
  void BranchIfOutsideInput(int32_t aCpOffset, RegExpLabel* aLabel) override;
  void BranchIfNotInClass(char aLetter, RegExpLabel* aLabel) override;
  void FailMatch() override;
  void JumpTo(RegExpLabel* aLabel) override;
  void BranchIfRegisterAtLeast(int32_t aReg, int32_t aValue, RegExpLabel* aLabel) override;
  void BranchIfRegisterBelow(int32_t aReg, int32_t aValue, RegExpLabel* aLabel) override;
  void BranchIfRegisterIsPosition(int32_t aReg, RegExpLabel* aLabel) override;
  void DoLoadChars(int32_t aCpOffset, RegExpLabel* aOnEnd, bool aCheckBounds, int32_t aCount,
                   int32_t aEatsAtLeast) override;
  void PopPosition() override;
  void PopIntoRegister(int32_t aReg) override;
  void PushBacktrackTarget(RegExpLabel* aLabel) override;
  void PushPosition() override;
  void PushRegisterValue(int32_t aReg, bool aCheckLimit) override;
  void LoadPositionFromRegister(int32_t aReg) override;
  void LoadStackPointerFromRegister(int32_t aReg) override;
  void SetPositionFromEnd(int32_t aBy) override;
  void StoreRegister(int32_t aReg, int32_t aValue) override;
  bool SucceedMatch() override;
  void StorePositionInRegister(int32_t aReg, int32_t aCpOffset) override;
  void ResetRegisters(int32_t aFrom, int32_t aTo) override;
  void StoreStackPointerInRegister(int32_t aReg) override;

 private:
  uint8_t* Append(Bytecode aOp);
  void PutU16(uint8_t* aAt, int aOffset, uint32_t aValue);
  void PutU32(uint8_t* aAt, int aOffset, uint32_t aValue);
  void PutLabel(int32_t aOperandOffset, RegExpLabel* aLabel);
  void EmitU16Label(Bytecode aOp, uint32_t aValue, RegExpLabel* aLabel);

  uint8_t* mBuffer = nullptr;
  int32_t mCapacity = 0;
  int32_t mPc = 0;
  int32_t mFusedStart = -1;
  int32_t mFusedEnd = -1;
  int32_t mFusedBy = 0;
  int32_t mLastBound = -1;  // where the last label was bound
  bool mPeephole = true;
  RegExpLabel mBacktrack;
};

// Rewrites the fixed scan loops of a finished program into fused scan instructions; returns a
// new malloc'd program (a copy when nothing matched).
uint8_t* PeepholeOptimize(const uint8_t* aCode, uint32_t aLength, uint32_t* aNewLength);

}  // namespace js::irregexp

#endif  // JS_SRC_IRREGEXP_REGEXPBYTECODEWRITER_H_
