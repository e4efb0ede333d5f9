// The regexp bytecode: 62 opcodes, each instruction a multiple of 4 bytes with its operands at
// fixed little-endian positions (opcode in byte 0, masked with 63 at dispatch). The writer
// produces it, the peephole pass may fuse scan loops, the interpreter runs it.
#ifndef JS_SRC_IRREGEXP_REGEXPBYTECODE_H_
#define JS_SRC_IRREGEXP_REGEXPBYTECODE_H_

#include <stdint.h>
#include <string.h>

namespace js::irregexp {

// Drives both the opcode enum and the length table from one list, so a row's name, value and byte
// length stay together. Each row passes X a name, a value and a length that includes the opcode
// itself. Rows must stay in value order without gaps, because the length table is filled by
// position and ignores the value column. A new opcode goes at the end with the next value, and its
// length must remain a multiple of 4.
#define IRREGEXP_BYTECODES(X)                  \
  X(OP_INVALID, 0, 4)                          \
  X(OP_SAVE_POS, 1, 4)                         \
  X(OP_SAVE_TARGET, 2, 8)                      \
  X(OP_REG_GETS_POS, 3, 8)                     \
  X(OP_POS_GETS_REG, 4, 4)                     \
  X(OP_REG_GETS_DEPTH, 5, 4)                   \
  X(OP_DEPTH_GETS_REG, 6, 4)                   \
  X(OP_REG_GETS_VALUE, 7, 8)                   \
  X(OP_REG_RESET_RANGE, 8, 8)                  \
  X(OP_REG_ADD, 9, 8)                          \
  X(OP_RESTORE_POS, 10, 4)                     \
  X(OP_SAVE_REG, 11, 8)                        \
  X(OP_RESTORE_REG, 12, 4)                     \
  X(OP_FAIL_MATCH, 13, 4)                      \
  X(OP_ACCEPT_MATCH, 14, 4)                    \
  X(OP_POS_ADD, 15, 4)                         \
  X(OP_JUMP, 16, 8)                            \
  X(OP_LOAD_1, 17, 8)                          \
  X(OP_IF_OUT_OF_INPUT, 18, 8)                 \
  X(OP_IF_NOT_CLASS, 19, 8)                    \
  X(OP_IF_EQ, 20, 8)                           \
  X(OP_IF_NE, 21, 8)                           \
  X(OP_IF_MASK_EQ, 22, 12)                     \
  X(OP_IF_MASK_NE, 23, 12)                     \
  X(OP_IF_MINUS_MASK_NE, 24, 12)               \
  X(OP_IF_IN_RANGE, 25, 12)                    \
  X(OP_IF_OUT_OF_RANGE, 26, 12)                \
  X(OP_IF_BELOW, 27, 8)                        \
  X(OP_IF_ABOVE, 28, 8)                        \
  X(OP_IF_REG_BELOW, 29, 12)                   \
  X(OP_IF_REG_AT_LEAST, 30, 12)                \
  X(OP_IF_REG_IS_POS, 31, 8)                   \
  X(OP_IF_AT_START, 32, 8)                     \
  X(OP_IF_NOT_AT_START, 33, 8)                 \
  X(OP_IF_STALLED, 34, 8)                      \
  X(OP_POS_FROM_END, 35, 4)                    \
  X(OP_BACKTRACK, 36, 4)                       \
  X(OP_LOAD_1_UNCHECKED, 37, 4)                \
  X(OP_IF_TABLE_BIT, 38, 24)                   \
  X(OP_LOAD_2, 39, 8)                          \
  X(OP_LOAD_2_UNCHECKED, 40, 4)                \
  X(OP_LOAD_4, 41, 8)                          \
  X(OP_LOAD_4_UNCHECKED, 42, 4)                \
  X(OP_IF_EQ_32, 43, 12)                       \
  X(OP_IF_NE_32, 44, 12)                       \
  X(OP_IF_MASK_EQ_32, 45, 16)                  \
  X(OP_IF_MASK_NE_32, 46, 16)                  \
  X(OP_POS_ADD_JUMP, 47, 8)                    \
  X(OP_IF_BACKREF_NE, 48, 8)                   \
  X(OP_IF_BACKREF_NE_FOLD, 49, 8)              \
  X(OP_IF_BACKREF_NE_FOLD_UNICODE, 50, 8)      \
  X(OP_IF_BACKREF_NE_BACK, 51, 8)              \
  X(OP_IF_BACKREF_NE_FOLD_BACK, 52, 8)         \
  X(OP_IF_BACKREF_NE_FOLD_UNICODE_BACK, 53, 8) \
  X(OP_SCAN_TABLE, 54, 32)                     \
  X(OP_SCAN_MASK, 55, 24)                      \
  X(OP_SCAN_CHAR, 56, 16)                      \
  X(OP_SCAN_CHAR_CHECKED, 57, 20)              \
  X(OP_SCAN_EITHER_CHAR, 58, 20)               \
  X(OP_SCAN_ABOVE_OR_NOT_TABLE, 59, 32)        \
  X(OP_SCAN_TWO_MASKED, 60, 48)                \
  X(OP_SCAN_THREE_MASKED, 61, 84)

// Takes values from the second column. Being unscoped, an opcode converts implicitly to an integer
// and can index the length table directly.
enum Bytecode : uint8_t {
#define IRREGEXP_BYTECODE_ENUM(name, value, length) name = value,
  IRREGEXP_BYTECODES(IRREGEXP_BYTECODE_ENUM)
#undef IRREGEXP_BYTECODE_ENUM
};

// Must equal the number of rows: with a larger count the table's tail would be zero-filled, and a
// walk that steps by length would stop advancing there; with a smaller one the initializer would
// not compile.
constexpr int kBytecodeCount = 62;

// Indexed by opcode, which must be below kBytecodeCount. For example, entry 38 is 24, so the
// instruction after an OP_IF_TABLE_BIT at offset 100 starts at 124. The longest length, 84, fits
// in a byte.
inline constexpr uint8_t kBytecodeLengths[kBytecodeCount] = {
#define IRREGEXP_BYTECODE_LENGTH(name, value, length) length,
    IRREGEXP_BYTECODES(IRREGEXP_BYTECODE_LENGTH)
#undef IRREGEXP_BYTECODE_LENGTH
};

// Copying through memcpy permits any alignment and avoids aliasing trouble. Bytes are taken in
// host order, so the little-endian operand layout relies on a little-endian host. The caller
// guarantees four readable bytes.
inline uint32_t ReadU32(const uint8_t* aAt) {
  uint32_t v;
  memcpy(&v, aAt, 4);
  return v;
}
// Keeps the bit pattern, so FF FF FF FF reads as -1.
inline int32_t ReadI32(const uint8_t* aAt) { return int32_t(ReadU32(aAt)); }
// Needs only two readable bytes, so it can fetch a halfword operand at the very end of an
// instruction.
inline uint16_t ReadU16(const uint8_t* aAt) {
  uint16_t v;
  memcpy(&v, aAt, 2);
  return v;
}
// Sign matters once the result widens to int: bytes FE FF give -2 here but 65534 through ReadU16.
inline int16_t ReadI16(const uint8_t* aAt) { return int16_t(ReadU16(aAt)); }

}  // namespace js::irregexp

#endif  // JS_SRC_IRREGEXP_REGEXPBYTECODE_H_
