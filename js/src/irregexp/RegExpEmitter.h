// The code-emission interface of the regexp compiler. The compiler speaks of an abstract machine
// (a position in the subject, a current-character register, numbered integer registers, a
// backtrack stack of 32-bit entries, labels) and never knows which back end answers: the
// bytecode writer turns each operation into instructions for the interpreter; a native emitter
// would turn them into machine code. A null label in a branch means: backtrack.
#ifndef JS_SRC_IRREGEXP_REGEXPEMITTER_H_
#define JS_SRC_IRREGEXP_REGEXPEMITTER_H_

#include <stdint.h>

#include "js/src/irregexp/RegExpSupport.h"

namespace js::irregexp {

// A code label: -2 never used; even: not bound, value >> 1 is the most recent use (uses chain
// through the code, 0 ends the chain); odd: bound at value >> 1.
struct RegExpLabel {
  int32_t position = -2;
  int64_t patchOffset = -1;  // native back ends only

  bool isBound() const { return position >= 0 && (position & 1); }
  bool isLinked() const { return position >= 0 && !(position & 1); }
  int32_t offset() const { return position >> 1; }
};

constexpr int32_t kMinCPOffset = -32767;
constexpr int32_t kMaxCPOffset = 32767;

enum class GlobalMode : int32_t {
  NotGlobal = 0,
  NoEmptyMatches = 1,
  EmptyMatches = 2,
  EmptyMatchesUnicode = 3
};

class RegExpEmitter {
 public:
  enum CharacterMode : int32_t { kOneByte = 1, kTwoByte = 2 };

  RegExpEmitter(Zone* aZone, CharacterMode aMode) : mZone(aZone), mMode(aMode) {}
  virtual ~RegExpEmitter() = default;
  RegExpEmitter(const RegExpEmitter&) = delete;
  RegExpEmitter& operator=(const RegExpEmitter&) = delete;

  // Finishes generation; the bytecode writer hands out malloc'd instructions and their length.
  virtual uint8_t* FinishCode(uint32_t* aLength) = 0;
  virtual void AbandonCode() {}
  virtual void MovePosition(int32_t aBy) = 0;
  virtual void AddToRegister(int32_t aReg, int32_t aBy) = 0;
  virtual void TakeBacktrack() = 0;
  virtual void BindLabel(RegExpLabel* aLabel) = 0;
  virtual void BranchIfChar(uint32_t aC, RegExpLabel* aLabel) = 0;
  virtual void BranchIfMaskedChar(uint32_t aC, uint32_t aMask, RegExpLabel* aLabel) = 0;
  virtual void BranchIfCharAbove(uint16_t aLimit, RegExpLabel* aLabel) = 0;
  virtual void BranchIfCharBelow(uint16_t aLimit, RegExpLabel* aLabel) = 0;
  virtual void BranchIfLoopStalled(RegExpLabel* aLabel) = 0;
  virtual void BranchIfAtStart(int32_t aCpOffset, RegExpLabel* aLabel) = 0;
  virtual void BranchIfNotAtStart(int32_t aCpOffset, RegExpLabel* aLabel) = 0;
  virtual void BranchIfBackrefDiffers(int32_t aStartReg, bool aBackward, RegExpLabel* aLabel) = 0;
  virtual void BranchIfBackrefDiffersFolded(int32_t aStartReg, bool aBackward, bool aUnicode,
                                            RegExpLabel* aLabel) = 0;
  virtual void BranchIfNotChar(uint32_t aC, RegExpLabel* aLabel) = 0;
  virtual void BranchIfNotMaskedChar(uint32_t aC, uint32_t aMask, RegExpLabel* aLabel) = 0;
  virtual void BranchIfNotMinusMaskedChar(uint16_t aC, uint16_t aMinus, uint16_t aMask,
                                          RegExpLabel* aLabel) = 0;
  virtual void BranchIfCharInRange(uint16_t aFrom, uint16_t aTo, RegExpLabel* aLabel) = 0;
  virtual void BranchIfCharOutsideRange(uint16_t aFrom, uint16_t aTo, RegExpLabel* aLabel) = 0;
  // False: not supported, the compiler emits range tests itself.
  virtual bool BranchIfCharInRangeList(const RangeList& aRanges, RegExpLabel* aLabel) = 0;
  virtual bool BranchIfCharNotInRangeList(const RangeList& aRanges, RegExpLabel* aLabel) = 0;
  // aTable: 128 bytes, non-zero for the characters (by their low 7 bits) that branch.
  virtual void BranchIfTableBit(const uint8_t* aTable, RegExpLabel* aLabel) = 0;
  virtual void BranchIfOutsideInput(int32_t aCpOffset, RegExpLabel* aLabel) = 0;
  virtual void BranchIfNotInClass(char aLetter, RegExpLabel* aLabel) = 0;
  virtual void BindJumpTarget(RegExpLabel* aLabel) { BindLabel(aLabel); }
  virtual void FailMatch() = 0;
  virtual void JumpTo(RegExpLabel* aLabel) = 0;
  virtual void BranchIfRegisterAtLeast(int32_t aReg, int32_t aValue, RegExpLabel* aLabel) = 0;
  virtual void BranchIfRegisterBelow(int32_t aReg, int32_t aValue, RegExpLabel* aLabel) = 0;
  virtual void BranchIfRegisterIsPosition(int32_t aReg, RegExpLabel* aLabel) = 0;
  virtual void DoLoadChars(int32_t aCpOffset, RegExpLabel* aOnEnd, bool aCheckBounds,
                           int32_t aCount, int32_t aEatsAtLeast) = 0;
  virtual void PopPosition() = 0;
  virtual void PopIntoRegister(int32_t aReg) = 0;
  virtual void PushBacktrackTarget(RegExpLabel* aLabel) = 0;
  virtual void PushPosition() = 0;
  virtual void PushRegisterValue(int32_t aReg, bool aCheckLimit) = 0;
  virtual void LoadPositionFromRegister(int32_t aReg) = 0;
  virtual void LoadStackPointerFromRegister(int32_t aReg) = 0;
  virtual void SetPositionFromEnd(int32_t aBy) = 0;
  virtual void StoreRegister(int32_t aReg, int32_t aValue) = 0;
  // True: the caller must restart matching (a native back end's global mode).
  virtual bool SucceedMatch() = 0;
  virtual void StorePositionInRegister(int32_t aReg, int32_t aCpOffset) = 0;
  virtual void ResetRegisters(int32_t aFrom, int32_t aTo) = 0;
  virtual void StoreStackPointerInRegister(int32_t aReg) = 0;
  virtual int KindCode() const { return 10; }
  void SetBacktrackLimit(uint32_t aLimit) { mBacktrackLimit = aLimit; }
  void SetCanFallBack(bool aCanFallBack) { mCanFallBack = aCanFallBack; }
  void SetGlobalMode(GlobalMode aMode) { mGlobalMode = aMode; }

  // DoLoadChars with eats_at_least defaulting to the count.
  void LoadChars(int32_t aCpOffset, RegExpLabel* aOnEnd, bool aCheckBounds, int32_t aCount,
                 int32_t aEatsAtLeast = -1) {
    DoLoadChars(aCpOffset, aOnEnd, aCheckBounds, aCount,
                aEatsAtLeast == -1 ? aCount : aEatsAtLeast);
  }
  // Branches when pos + aCpOffset lies between the two halves of a surrogate pair.
  void BranchIfInSurrogatePair(int32_t aCpOffset, RegExpLabel* aLabel);
  // Advances past one character (a whole pair in the unicode modes on two-byte subjects).
  void MoveByCodePoint(bool aUnicode, RegExpLabel* aOnEnd);
  bool SupportsClass(char aLetter) const {
    return aLetter != 'S' && (aLetter != 's' || mMode == kOneByte);
  }

  CharacterMode mode() const { return mMode; }
  uint32_t backtrackLimit() const { return mBacktrackLimit; }
  bool canFallBack() const { return mCanFallBack; }
  GlobalMode globalMode() const { return mGlobalMode; }

 protected:
  Zone* mZone;
  CharacterMode mMode;
  uint32_t mBacktrackLimit = 0;
  bool mCanFallBack = false;
  GlobalMode mGlobalMode = GlobalMode::NotGlobal;
};

// Upper-cases a BMP character by its full mapping when that is one unit, never into ASCII from
// outside it: the two-byte simple case folding of back-references.
uint32_t RegExpFoldCaseBmp(uint32_t aCh);

}  // namespace js::irregexp

#endif  // JS_SRC_IRREGEXP_REGEXPEMITTER_H_
