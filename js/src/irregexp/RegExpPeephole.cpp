// The peephole pass over finished programs: the scan loop "load a character, compare it, step
// and jump back" becomes one scan instruction that the interpreter runs in a single dispatch.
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

}  // namespace

uint8_t* PeepholeOptimize(const uint8_t* aCode, uint32_t aLength, uint32_t* aNewLength) {
  // Which offsets are jumped to.
  auto* targeted = static_cast<uint8_t*>(calloc(aLength + 1, 1));
  auto* newOffset = static_cast<int32_t*>(malloc(sizeof(int32_t) * (aLength + 1)));
  auto* out = static_cast<uint8_t*>(malloc(aLength ? aLength : 4));
  if (!targeted || !newOffset || !out) {
    IrregexpOOM("Irregexp Zone::New");
  }
  for (uint32_t o = 0; o < aLength; o += kBytecodeLengths[aCode[o] & 63]) {
    int operands[5];
    TargetOperands(aCode[o], operands);
    for (int i = 0; operands[i]; ++i) {
      const uint32_t t = ReadU32(aCode + o + operands[i]);
      if (t <= aLength) targeted[t] = 1;
    }
  }
  uint32_t length = 0;
  for (uint32_t o = 0; o < aLength;) {
    newOffset[o] = int32_t(length);
    // LOAD_1, IF_EQ, POS_ADD_JUMP back to the load: a scan for one character.
    if (aCode[o] == OP_LOAD_1 && o + 24 <= aLength && aCode[o + 8] == OP_IF_EQ &&
        aCode[o + 16] == OP_POS_ADD_JUMP && ReadU32(aCode + o + 20) == o && !targeted[o + 8] &&
        !targeted[o + 16]) {
      uint8_t* at = out + length;
      memset(at, 0, 16);
      at[0] = OP_SCAN_CHAR;
      memcpy(at + 2, aCode + o + 2, 2);   // offset
      memcpy(at + 4, aCode + o + 18, 2);  // advance
      memcpy(at + 6, aCode + o + 10, 2);  // character
      memcpy(at + 8, aCode + o + 12, 4);  // on match: the compare's target
      memcpy(at + 12, aCode + o + 4, 4);  // on no match: the load's target
      length += 16;
      o += 24;
      continue;
    }
    // LOAD_1, IF_TABLE_BIT, POS_ADD_JUMP back to the load: a scan for a table bit.
    if (aCode[o] == OP_LOAD_1 && o + 40 <= aLength && aCode[o + 8] == OP_IF_TABLE_BIT &&
        aCode[o + 32] == OP_POS_ADD_JUMP && ReadU32(aCode + o + 36) == o && !targeted[o + 8] &&
        !targeted[o + 32]) {
      uint8_t* at = out + length;
      memset(at, 0, 32);
      at[0] = OP_SCAN_TABLE;
      memcpy(at + 2, aCode + o + 2, 2);    // offset
      memcpy(at + 4, aCode + o + 34, 2);   // advance
      memcpy(at + 8, aCode + o + 16, 16);  // table
      memcpy(at + 24, aCode + o + 12, 4);  // on match: the table test's target
      memcpy(at + 28, aCode + o + 4, 4);   // on no match: the load's target
      length += 32;
      o += 40;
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
  free(targeted);
  free(newOffset);
  *aNewLength = length;
  return out;
}

}  // namespace js::irregexp
