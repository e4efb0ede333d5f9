// The compiler from a syntax tree to regexp bytecode, for one subject width (Latin-1 or UTF-16),
// and the bytecode writer it emits through: instructions appended to a growing buffer, forward
// jumps chained through their own operands until the label is bound, a position step directly
// followed by a jump fused into one instruction.
#ifndef JS_SRC_IRREGEXP_REGEXPCOMPILER_H_
#define JS_SRC_IRREGEXP_REGEXPCOMPILER_H_

#include <stdint.h>

#include "js/src/irregexp/RegExpAst.h"
#include "js/src/irregexp/RegExpBytecode.h"

namespace js::irregexp {

// A finished program: malloc-owned instruction bytes and the registers it uses.
class RegExpProgram {
 public:
  RegExpProgram() = default;
  ~RegExpProgram();
  RegExpProgram(const RegExpProgram&) = delete;
  RegExpProgram& operator=(const RegExpProgram&) = delete;

  const uint8_t* code() const { return mCode; }
  uint32_t length() const { return mLength; }
  int32_t registerCount() const { return mRegisterCount; }

  // Takes ownership of aCode (malloc'd).
  void Adopt(uint8_t* aCode, uint32_t aLength, int32_t aRegisterCount);

 private:
  uint8_t* mCode = nullptr;
  uint32_t mLength = 0;
  int32_t mRegisterCount = 0;
};

// A code label: unused, used by a chain of forward jumps, or bound at an offset.
struct RegExpLabel {
  int32_t bound = -1;
  int32_t chain = -1;  // offset of the last operand waiting for this label; -1 for none
};

class RegExpBytecodeWriter {
 public:
  RegExpBytecodeWriter() = default;
  ~RegExpBytecodeWriter();
  RegExpBytecodeWriter(const RegExpBytecodeWriter&) = delete;
  RegExpBytecodeWriter& operator=(const RegExpBytecodeWriter&) = delete;

  int32_t pc() const { return mPc; }
  const uint8_t* bytes() const { return mBuffer; }

  void Bind(RegExpLabel* aLabel);
  // Each appends one instruction; label operands are written through the chain.
  void Emit(Bytecode aOp);
  void EmitU16(Bytecode aOp, uint16_t aValue);
  void EmitI16(Bytecode aOp, int16_t aValue) { EmitU16(aOp, uint16_t(aValue)); }
  void EmitU16Label(Bytecode aOp, uint16_t aValue, RegExpLabel* aLabel);
  void EmitLabel(Bytecode aOp, RegExpLabel* aLabel);
  void EmitU16I32(Bytecode aOp, uint16_t aA, int32_t aB);
  void EmitU16U16Label(Bytecode aOp, uint16_t aA, uint16_t aB, RegExpLabel* aLabel);
  void EmitU16I32Label(Bytecode aOp, uint16_t aA, int32_t aB, RegExpLabel* aLabel);
  void EmitU32Label(Bytecode aOp, uint32_t aValue, RegExpLabel* aLabel);
  void MovePosition(int16_t aBy);
  void JumpTo(RegExpLabel* aLabel);

  // Hands out the instructions (malloc'd) and forgets them.
  uint8_t* Take(uint32_t* aLength);

 private:
  uint8_t* Reserve(int32_t aLength);
  void PutLabel(int32_t aAt, RegExpLabel* aLabel);

  uint8_t* mBuffer = nullptr;
  int32_t mCapacity = 0;
  int32_t mPc = 0;
  int32_t mFusedStart = -1;
  int32_t mFusedEnd = -1;
  int16_t mFusedBy = 0;
};

enum class CompileStatus { Ok, TooBig };

struct RegExpCompileOptions {
  bool oneByte = true;
  bool sticky = false;
  // The program's backtracks end the run with -3 once the interpreter's limit is reached.
  bool canFallBack = false;
  bool peephole = true;
  // First-unit scans and guards; off for very long patterns.
  bool optimize = true;
};

// Compiles aTree (with aCaptureCount captures) into aProgram.
CompileStatus CompileRegExpBytecode(Zone* aZone, SyntaxNode* aTree, int32_t aCaptureCount,
                                    RegExpFlags aFlags, const RegExpCompileOptions& aOptions,
                                    RegExpProgram* aProgram);

// Rewrites the fixed scan loops of a finished program into fused scan instructions; returns a
// new malloc'd program (or a copy when nothing matched).
uint8_t* PeepholeOptimize(const uint8_t* aCode, uint32_t aLength, uint32_t* aNewLength);

}  // namespace js::irregexp

#endif  // JS_SRC_IRREGEXP_REGEXPCOMPILER_H_
