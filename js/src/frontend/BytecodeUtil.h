// Reading instructions: operand decoding, lengths and stack effects, all from the generated
// instruction-set tables. Every reader of bytecode (the emitter's own patching, the
// disassembler, the interpreter, the compiled tiers) goes through these helpers.
#ifndef JS_SRC_FRONTEND_BYTECODEUTIL_H_
#define JS_SRC_FRONTEND_BYTECODEUTIL_H_

#include <stdint.h>
#include <string.h>

#include "js/src/frontend/BytecodeOpcodes.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

inline const JSCodeSpec& CodeSpec(JSOp aOp) { return CodeSpecTable[uint8_t(aOp)]; }
inline const char* CodeName(JSOp aOp) { return CodeNameTable[uint8_t(aOp)]; }
inline JOF OperandKind(JSOp aOp) { return JOF(CodeSpec(aOp).format & JOF_KIND_MASK); }
inline bool HasFormat(JSOp aOp, uint32_t aFlag) { return CodeSpec(aOp).format & aFlag; }

// The opcode at pc; a byte at or above the opcode count is not an instruction.
inline JSOp OpAt(const uint8_t* aPc) {
  const uint8_t* pc = aPc;  // named for the stop text
  HLV_RELEASE_ASSERT(*pc < JSOP_LIMIT);
  return JSOp(*pc);
}

inline uint8_t GET_UINT8(const uint8_t* aPc) { return aPc[1]; }
inline int8_t GET_INT8(const uint8_t* aPc) { return int8_t(aPc[1]); }
inline uint16_t GET_UINT16(const uint8_t* aPc) { return uint16_t(aPc[1] | aPc[2] << 8); }
inline uint32_t GET_UINT24(const uint8_t* aPc) {
  return uint32_t(aPc[1]) | uint32_t(aPc[2]) << 8 | uint32_t(aPc[3]) << 16;
}
inline uint32_t GET_UINT32_AT(const uint8_t* aBytes) {
  return uint32_t(aBytes[0]) | uint32_t(aBytes[1]) << 8 | uint32_t(aBytes[2]) << 16 |
         uint32_t(aBytes[3]) << 24;
}
inline uint32_t GET_UINT32(const uint8_t* aPc) { return GET_UINT32_AT(aPc + 1); }
inline int32_t GET_INT32(const uint8_t* aPc) { return int32_t(GET_UINT32(aPc)); }
inline int32_t GET_JUMP_OFFSET(const uint8_t* aPc) { return GET_INT32(aPc); }
inline uint16_t GET_ARGC(const uint8_t* aPc) { return GET_UINT16(aPc); }
inline uint16_t GET_ENVCOORD_HOPS(const uint8_t* aPc) { return GET_UINT16(aPc); }
inline uint32_t GET_ENVCOORD_SLOT(const uint8_t* aPc) { return GET_UINT24(aPc + 2); }
inline double GET_DOUBLE(const uint8_t* aPc) {
  uint64_t bits = uint64_t(GET_UINT32_AT(aPc + 1)) | uint64_t(GET_UINT32_AT(aPc + 5)) << 32;
  double d;
  memcpy(&d, &bits, sizeof d);
  return d;
}

inline void SET_UINT16(uint8_t* aPc, uint16_t aValue) {
  aPc[1] = uint8_t(aValue);
  aPc[2] = uint8_t(aValue >> 8);
}
inline void SET_UINT24(uint8_t* aPc, uint32_t aValue) {
  aPc[1] = uint8_t(aValue);
  aPc[2] = uint8_t(aValue >> 8);
  aPc[3] = uint8_t(aValue >> 16);
}
inline void SET_UINT32_AT(uint8_t* aBytes, uint32_t aValue) {
  aBytes[0] = uint8_t(aValue);
  aBytes[1] = uint8_t(aValue >> 8);
  aBytes[2] = uint8_t(aValue >> 16);
  aBytes[3] = uint8_t(aValue >> 24);
}
inline void SET_UINT32(uint8_t* aPc, uint32_t aValue) { SET_UINT32_AT(aPc + 1, aValue); }

// Number of stack values an instruction uses, with the variable counts of the call family,
// the construct family and PopN taken from the operand.
inline unsigned StackUses(const uint8_t* aPc) {
  JSOp op = OpAt(aPc);
  int uses = CodeSpec(op).uses;
  if (uses >= 0) return unsigned(uses);
  switch (op) {
    case JSOp::PopN:
      return GET_UINT16(aPc);
    case JSOp::New:
    case JSOp::NewContent:
    case JSOp::SuperCall:
      return 3u + GET_ARGC(aPc);
    default:
      return 2u + GET_ARGC(aPc);
  }
}
inline unsigned StackDefs(const uint8_t* aPc) { return unsigned(CodeSpec(OpAt(aPc)).defs); }

inline bool IsJumpOpcode(JSOp aOp) { return OperandKind(aOp) == JOF::Jump; }

// Instructions after which control never falls through to the next one.
inline bool OpNeverFallsThrough(JSOp aOp) {
  switch (aOp) {
    case JSOp::FinalYieldRval:
    case JSOp::Goto:
    case JSOp::Default:
    case JSOp::TableSwitch:
    case JSOp::Return:
    case JSOp::RetRval:
    case JSOp::Throw:
    case JSOp::ThrowWithStack:
    case JSOp::ThrowMsg:
    case JSOp::ThrowSetConst:
      return true;
    default:
      return false;
  }
}

// The type codes of TypeofEq's operand, with the inequality bit.
enum class TypeofEqType : uint8_t {
  Undefined = 0,
  Object = 1,
  Function = 2,
  String = 3,
  Number = 4,
  Boolean = 5,
  Symbol = 6,
  BigInt = 7
};
constexpr uint8_t kTypeofEqNotEqual = 0x80;

// The constant types of StrictConstantEq and StrictConstantNe (high byte of the operand).
enum class ConstantCompareType : uint8_t { Number = 1, Boolean = 2, Undefined = 3, Null = 4 };

}  // namespace js

#endif  // JS_SRC_FRONTEND_BYTECODEUTIL_H_
