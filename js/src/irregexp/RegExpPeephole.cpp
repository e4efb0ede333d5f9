// The peephole pass over finished programs: scan loops such as "load a character, compare it,
// step and jump back" become one scan instruction that the interpreter runs in a single
// dispatch. A loop that some outside jump enters in its middle is left as it is.
#include <stdlib.h>
#include <string.h>

#include "js/src/irregexp/RegExpBytecodeWriter.h"
#include "platform/hlvglue/Assertions.h"

namespace js::irregexp {

namespace {

// Offsets of the jump-target operands of an instruction (0-terminated).
void TargetOperands(uint8_t aOp, int aOut[5]) {
  int n = 0;
  switch (aOp) {
    case OP_SAVE_TARGET:
    case OP_JUMP:
    case OP_LOAD_1:
    case OP_IF_OUT_OF_INPUT:
    case OP_IF_NOT_CLASS:
    case OP_IF_EQ:
    case OP_IF_NE:
    case OP_IF_BELOW:
    case OP_IF_ABOVE:
    case OP_IF_REG_IS_POS:
    case OP_IF_AT_START:
    case OP_IF_NOT_AT_START:
    case OP_IF_STALLED:
    case OP_LOAD_2:
    case OP_LOAD_4:
    case OP_POS_ADD_JUMP:
    case OP_IF_TABLE_BIT:
    case OP_IF_BACKREF_NE:
    case OP_IF_BACKREF_NE_FOLD:
    case OP_IF_BACKREF_NE_FOLD_UNICODE:
    case OP_IF_BACKREF_NE_BACK:
    case OP_IF_BACKREF_NE_FOLD_BACK:
    case OP_IF_BACKREF_NE_FOLD_UNICODE_BACK:
      aOut[n++] = 4;
      break;
    case OP_IF_MASK_EQ:
    case OP_IF_MASK_NE:
    case OP_IF_MINUS_MASK_NE:
    case OP_IF_IN_RANGE:
    case OP_IF_OUT_OF_RANGE:
    case OP_IF_REG_BELOW:
    case OP_IF_REG_AT_LEAST:
    case OP_IF_EQ_32:
    case OP_IF_NE_32:
      aOut[n++] = 8;
      break;
    case OP_IF_MASK_EQ_32:
    case OP_IF_MASK_NE_32:
      aOut[n++] = 12;
      break;
    case OP_SCAN_TABLE:
      aOut[n++] = 24;
      aOut[n++] = 28;
      break;
    case OP_SCAN_MASK:
      aOut[n++] = 16;
      aOut[n++] = 20;
      break;
    case OP_SCAN_CHAR:
      aOut[n++] = 8;
      aOut[n++] = 12;
      break;
    case OP_SCAN_CHAR_CHECKED:
    case OP_SCAN_EITHER_CHAR:
      aOut[n++] = 12;
      aOut[n++] = 16;
      break;
    case OP_SCAN_ABOVE_OR_NOT_TABLE:
      aOut[n++] = 24;
      aOut[n++] = 28;
      break;
    case OP_SCAN_TWO_MASKED:
      aOut[n++] = 36;
      aOut[n++] = 40;
      aOut[n++] = 44;
      break;
    case OP_SCAN_THREE_MASKED:
      aOut[n++] = 28;
      aOut[n++] = 56;
      aOut[n++] = 68;
      aOut[n++] = 80;
      break;
    default:
      break;
  }
  aOut[n] = 0;
}

// One operand condition of a sequence: the operand at `at` (from the sequence start, `length`
// bytes) is a jump to the sequence start + `value` (kJumpTo), or equals the operand at `value`
// (kSameAs).
struct SequenceCheck {
  enum Kind : uint8_t { kJumpTo, kSameAs };
  int at;
  int length;
  Kind kind;
  int value;
};

// How one operand of the fused instruction is made: copied from the sequence (a plain value,
// widened with sign extension where a 16-bit field becomes 32 bits, or a 16-byte table), a jump
// target copied unchanged, or a jump to the first byte after the replaced code.
struct SequenceOperand {
  enum Kind : uint8_t { kValue, kTable, kTarget, kAfter };
  Kind kind;
  int from;
  int fromLength;
  int to;
  int toLength;
};

struct Sequence {
  uint8_t replacement;
  uint8_t ops[9];
  int opCount;
  SequenceCheck checks[6];
  int checkCount;
  SequenceOperand operands[20];
  int operandCount;
};

constexpr SequenceOperand V(int aFrom, int aFromLength, int aTo, int aToLength) {
  return {SequenceOperand::kValue, aFrom, aFromLength, aTo, aToLength};
}
constexpr SequenceOperand Tbl(int aFrom, int aTo) {
  return {SequenceOperand::kTable, aFrom, 16, aTo, 16};
}
constexpr SequenceOperand T(int aFrom, int aTo) {
  return {SequenceOperand::kTarget, aFrom, 4, aTo, 4};
}
constexpr SequenceOperand After(int aTo) { return {SequenceOperand::kAfter, -1, 0, aTo, 4}; }
constexpr SequenceCheck JumpTo(int aAt, int aValue) {
  return {aAt, 4, SequenceCheck::kJumpTo, aValue};
}
constexpr SequenceCheck SameAs(int aAt, int aOther) {
  return {aAt, 4, SequenceCheck::kSameAs, aOther};
}

// The fused scan loops. Operand positions are bytes from the start of the sequence.
constexpr Sequence kSequences[] = {
    {OP_SCAN_TABLE,
     {OP_LOAD_1, OP_IF_TABLE_BIT, OP_POS_ADD_JUMP},
     3,
     {JumpTo(36, 0)},
     1,
     {V(2, 2, 2, 2), V(34, 2, 4, 2), Tbl(16, 8), T(12, 24), T(4, 28)},
     5},
    {OP_SCAN_CHAR_CHECKED,
     {OP_IF_OUT_OF_INPUT, OP_LOAD_1_UNCHECKED, OP_IF_EQ, OP_POS_ADD_JUMP},
     4,
     {JumpTo(24, 0)},
     1,
     {V(10, 2, 2, 2), V(22, 2, 4, 2), V(14, 2, 6, 2), V(2, 2, 8, 2), T(16, 12), T(4, 16)},
     6},
    {OP_SCAN_MASK,
     {OP_IF_OUT_OF_INPUT, OP_LOAD_1_UNCHECKED, OP_IF_MASK_EQ, OP_POS_ADD_JUMP},
     4,
     {JumpTo(28, 0)},
     1,
     {V(10, 2, 2, 2), V(26, 2, 4, 2), V(14, 2, 6, 2), V(16, 4, 8, 4), V(2, 2, 12, 2), T(20, 16),
      T(4, 20)},
     7},
    {OP_SCAN_CHAR,
     {OP_LOAD_1, OP_IF_EQ, OP_POS_ADD_JUMP},
     3,
     {JumpTo(20, 0)},
     1,
     {V(2, 2, 2, 2), V(18, 2, 4, 2), V(10, 2, 6, 2), T(12, 8), T(4, 12)},
     5},
    {OP_SCAN_EITHER_CHAR,
     {OP_LOAD_1, OP_IF_EQ, OP_IF_EQ, OP_POS_ADD_JUMP},
     4,
     {SameAs(20, 12), JumpTo(28, 0)},
     2,
     {V(2, 2, 2, 2), V(26, 2, 4, 2), V(10, 2, 6, 2), V(18, 2, 8, 2), T(12, 12), T(4, 16)},
     6},
    {OP_SCAN_ABOVE_OR_NOT_TABLE,
     {OP_LOAD_1, OP_IF_ABOVE, OP_IF_TABLE_BIT, OP_JUMP, OP_POS_ADD_JUMP},
     5,
     {JumpTo(12, 56), JumpTo(20, 48), SameAs(44, 12), JumpTo(52, 0)},
     4,
     {V(2, 2, 2, 2), V(50, 2, 4, 2), V(10, 2, 6, 2), Tbl(24, 8), T(12, 24), T(4, 28)},
     6},
    {OP_SCAN_TWO_MASKED,
     {OP_IF_OUT_OF_INPUT, OP_LOAD_4_UNCHECKED, OP_IF_MASK_EQ_32, OP_POS_ADD_JUMP, OP_IF_MASK_EQ_32,
      OP_IF_MASK_NE_32},
     6,
     {JumpTo(24, 36), JumpTo(32, 0), JumpTo(64, 28)},
     3,
     {V(10, 2, 2, 2), V(30, 2, 4, 2), V(16, 4, 8, 4), V(20, 4, 12, 4), V(2, 2, 16, 2),
      V(40, 4, 20, 4), V(44, 4, 24, 4), V(56, 4, 28, 4), V(60, 4, 32, 4), T(48, 36), After(40),
      T(4, 44)},
     12},
    {OP_SCAN_THREE_MASKED,
     {OP_SCAN_TABLE, OP_IF_OUT_OF_INPUT, OP_LOAD_4_UNCHECKED, OP_IF_MASK_EQ_32, OP_POS_ADD_JUMP,
      OP_LOAD_4, OP_IF_MASK_EQ_32, OP_IF_MASK_EQ_32, OP_IF_MASK_NE_32},
     9,
     {JumpTo(24, 32), JumpTo(28, 32), JumpTo(56, 68), JumpTo(64, 0), JumpTo(72, 60),
      JumpTo(120, 60)},
     6,
     {V(2, 2, 2, 2), V(4, 2, 4, 2), Tbl(8, 8), V(34, 2, 24, 2), T(36, 28), V(42, 2, 32, 2),
      V(48, 4, 36, 4), V(52, 4, 40, 4), V(62, 2, 44, 2), V(70, 2, 46, 2), V(80, 4, 48, 4),
      V(84, 4, 52, 4), T(88, 56), V(96, 4, 60, 4), V(100, 4, 64, 4), T(104, 68), V(112, 4, 72, 4),
      V(116, 4, 76, 4), After(80)},
     19},
};

int32_t ReadOperand(const uint8_t* aAt, int aLength) {
  switch (aLength) {
    case 1:
      return int8_t(aAt[0]);
    case 2:
      return ReadI16(aAt);
    case 4:
      return ReadI32(aAt);
    default:
      HLV_CRASH("unreachable code");
  }
}

// The length of `aSeq` when it starts at `aAt` with every condition met, else 0. Only jumps
// from inside the sequence may land strictly inside it; any other would lose its target.
uint32_t MatchSequence(const Sequence& aSeq, const uint8_t* aCode, uint32_t aLength, uint32_t aAt,
                       const uint16_t* aJumpsTo) {
  uint32_t end = aAt;
  for (int i = 0; i < aSeq.opCount; ++i) {
    if (end >= aLength || aCode[end] != aSeq.ops[i]) return 0;
    end += kBytecodeLengths[aSeq.ops[i]];
    if (end > aLength) return 0;
  }
  for (int i = 0; i < aSeq.checkCount; ++i) {
    const SequenceCheck& check = aSeq.checks[i];
    const int32_t value = ReadOperand(aCode + aAt + check.at, check.length);
    const int32_t wanted = check.kind == SequenceCheck::kJumpTo
                               ? int32_t(aAt) + check.value
                               : ReadOperand(aCode + aAt + check.value, check.length);
    if (value != wanted) return 0;
  }
  // Count the jumps inside the sequence to each inner offset and compare with all jumps there.
  uint16_t inner[128] = {};
  for (uint32_t o = aAt; o < end; o += kBytecodeLengths[aCode[o] & 63]) {
    int operands[5];
    TargetOperands(aCode[o], operands);
    for (int i = 0; operands[i]; ++i) {
      const uint32_t t = ReadU32(aCode + o + operands[i]);
      if (t > aAt && t < end) ++inner[t - aAt];
    }
  }
  for (uint32_t t = aAt + 1; t < end; ++t) {
    if (aJumpsTo[t] != inner[t - aAt]) return 0;
  }
  // A target the fused instruction keeps must not point into the code it replaces.
  for (int i = 0; i < aSeq.operandCount; ++i) {
    const SequenceOperand& op = aSeq.operands[i];
    if (op.kind != SequenceOperand::kTarget) continue;
    const uint32_t t = ReadU32(aCode + aAt + op.from);
    if (t > aAt && t < end) return 0;
  }
  return end - aAt;
}

void WriteOperand(uint8_t* aAt, int aLength, int32_t aValue) {
  switch (aLength) {
    case 1:
      aAt[0] = uint8_t(aValue);
      break;
    case 2: {
      const uint16_t v = uint16_t(aValue);
      memcpy(aAt, &v, 2);
      break;
    }
    case 4:
      memcpy(aAt, &aValue, 4);
      break;
    default:
      HLV_CRASH("unreachable code");
  }
}

}  // namespace

uint8_t* PeepholeOptimize(const uint8_t* aCode, uint32_t aLength, uint32_t* aNewLength) {
  // How many jumps land on each offset (saturating; only zero and equality matter).
  auto* jumpsTo = static_cast<uint16_t*>(calloc(aLength + 1, sizeof(uint16_t)));
  auto* newOffset = static_cast<int32_t*>(malloc(sizeof(int32_t) * (aLength + 1)));
  auto* out = static_cast<uint8_t*>(malloc(aLength ? aLength : 4));
  if (!jumpsTo || !newOffset || !out) {
    IrregexpOOM("Irregexp Zone::New");
  }
  for (uint32_t o = 0; o < aLength; o += kBytecodeLengths[aCode[o] & 63]) {
    int operands[5];
    TargetOperands(aCode[o], operands);
    for (int i = 0; operands[i]; ++i) {
      const uint32_t t = ReadU32(aCode + o + operands[i]);
      if (t <= aLength && jumpsTo[t] != UINT16_MAX) ++jumpsTo[t];
    }
  }
  for (uint32_t o = 0; o <= aLength; ++o) newOffset[o] = int32_t(o);
  uint32_t length = 0;
  for (uint32_t o = 0; o < aLength;) {
    newOffset[o] = int32_t(length);
    const Sequence* best = nullptr;
    uint32_t bestLength = 0;
    for (const Sequence& seq : kSequences) {
      const uint32_t n = MatchSequence(seq, aCode, aLength, o, jumpsTo);
      if (n > bestLength) {
        best = &seq;
        bestLength = n;
      }
    }
    if (best) {
      uint8_t* at = out + length;
      const uint32_t n = kBytecodeLengths[best->replacement];
      memset(at, 0, n);
      at[0] = best->replacement;
      for (int i = 0; i < best->operandCount; ++i) {
        const SequenceOperand& op = best->operands[i];
        switch (op.kind) {
          case SequenceOperand::kTable:
            memcpy(at + op.to, aCode + o + op.from, 16);
            break;
          case SequenceOperand::kAfter:
            // An input offset like every other target; the relocation below maps it.
            WriteOperand(at + op.to, 4, int32_t(o + bestLength));
            break;
          case SequenceOperand::kValue:
          case SequenceOperand::kTarget:
            WriteOperand(at + op.to, op.toLength, ReadOperand(aCode + o + op.from, op.fromLength));
            break;
        }
      }
      length += n;
      o += bestLength;
      continue;
    }
    const uint32_t n = kBytecodeLengths[aCode[o] & 63];
    memcpy(out + length, aCode + o, n);
    length += n;
    o += n;
  }
  newOffset[aLength] = int32_t(length);
  for (uint32_t o = 0; o < length; o += kBytecodeLengths[out[o] & 63]) {
    int operands[5];
    TargetOperands(out[o], operands);
    for (int i = 0; operands[i]; ++i) {
      const uint32_t t = ReadU32(out + o + operands[i]);
      const int32_t moved = t <= aLength ? newOffset[t] : int32_t(t);
      memcpy(out + o + operands[i], &moved, 4);
    }
  }
  free(jumpsTo);
  free(newOffset);
  *aNewLength = length;
  return out;
}

}  // namespace js::irregexp
