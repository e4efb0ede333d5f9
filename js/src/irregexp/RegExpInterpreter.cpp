/*
 * Runs a compiled regexp program over a Latin-1 or UTF-16 subject by interpreting its bytecode.
 * RunRegExpBytecode picks the character width and calls Run, which keeps the position, the loaded
 * characters, the registers and one untyped backtrack stack in locals. Handlers read their
 * operands at fixed offsets from pc, set pc to the following instruction or to base plus a branch
 * offset, and jump straight to the next handler. A choice is set up by pushing the state to
 * restore and a code target; a later backtrack pops the target, and the code there pops the rest.
 * The output array is written on a match alone.
 */
#include "js/src/irregexp/RegExpInterpreter.h"

#include <stdlib.h>
#include <string.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "js/src/irregexp/RegExpAst.h"
#include "js/src/irregexp/RegExpEmitter.h"
#include "platform/hlvglue/Assertions.h"

namespace js::irregexp {

namespace {

// A vector of 32-bit values with 64 entries inline.
class IntVector {
 public:
  IntVector() = default;
  ~IntVector() {
    if (mData != mInline) free(mData);
  }
  // A member-wise copy would share the heap block, or point into the other object's inline array.
  IntVector(const IntVector&) = delete;
  IntVector& operator=(const IntVector&) = delete;

  // Leaves new entries uninitialised, unlike SetLength; Run fills the registers with -1 straight
  // after the call.
  void Resize(uint32_t aLength, const char* aReason) {
    Reserve(aLength, aReason);
    mLength = aLength;
  }
  // Grows to at least double, so repeated pushes stay cheap: from 64 entries a request for 65
  // gives 128, a request for 300 gives 300. Growth moves the entries, so pointers taken from
  // data() before it are stale afterwards.
  void Reserve(uint32_t aCapacity, const char* aReason) {
    if (aCapacity <= mCapacity) return;
    uint32_t capacity = mCapacity * 2;
    if (capacity < aCapacity) capacity = aCapacity;
    auto* data = static_cast<int32_t*>(malloc(sizeof(int32_t) * capacity));
    if (!data) IrregexpOOM(aReason);
    memcpy(data, mData, sizeof(int32_t) * mLength);
    if (mData != mInline) free(mData);
    mData = data;
    mCapacity = capacity;
  }
  int32_t* data() { return mData; }
  uint32_t length() const { return mLength; }
  bool isInline() const { return mData == mInline; }
  void Push(int32_t aValue) {
    if (mLength == mCapacity) Reserve(mLength + 1, "Irregexp SmallVector emplace_back");
    mData[mLength++] = aValue;
  }
  // An empty stack stops the process, so a program has to push a target before it can first
  // backtrack.
  int32_t Pop() {
    if (!mLength) HLV_CRASH("invalid array index");
    return mData[--mLength];
  }
  int32_t Top() const {
    if (!mLength) HLV_CRASH("invalid array index");
    return mData[mLength - 1];
  }
  // Restores a saved stack depth: shrinking drops the newer entries and keeps the capacity,
  // growing fills with zeros.
  void SetLength(uint32_t aLength) {
    if (aLength > mLength) {
      Reserve(aLength, "Irregexp SmallVector resize");
      memset(mData + mLength, 0, sizeof(int32_t) * (aLength - mLength));
    }
    mLength = aLength;
  }

 private:
  int32_t mInline[64];
  // Equals mInline until more than 64 entries are needed; Reserve and the destructor compare the
  // two to decide whether there is a block to free.
  int32_t* mData = mInline;
  uint32_t mLength = 0;
  uint32_t mCapacity = 64;
};

// The letter 'n' stands for the line terminators, the complement of '.', and '*' accepts anything.
// There is no 'S' case because RegExpEmitter::SupportsClass refuses that letter; a letter without
// a case stops the process.
bool InClass(uint8_t aLetter, uint32_t c) {
  auto isWord = [](uint32_t ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || ch == '_' ||
           (ch >= 'a' && ch <= 'z');
  };
  auto isLine = [](uint32_t ch) {
    return ch == 0x0A || ch == 0x0D || ch == 0x2028 || ch == 0x2029;
  };
  switch (aLetter) {
    case 'd':
      return c >= '0' && c <= '9';
    case 'D':
      return !(c >= '0' && c <= '9');
    case 'w':
      return isWord(c);
    case 'W':
      return !isWord(c);
    case 's':
      return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 ||
             (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
             c == 0x205F || c == 0x3000 || c == 0xFEFF;
    case '.':
      return !isLine(c);
    case 'n':
      return isLine(c);
    case '*':
      return true;
    default:
      HLV_CRASH("unreachable code");
  }
}

// Looks c up in a 16-byte bitmap by its low 7 bits: 'a' (0x61) is byte 12, bit 1. Characters 128
// apart share a bit, so 0xE1 gives the same answer as 'a'.
bool TableBit(const uint8_t* aTable, uint32_t c) { return (aTable[(c >> 3) & 15] >> (c & 7)) & 1; }

// Four one-byte characters as one little-endian word, the first in the low byte.
template <typename CharT>
uint32_t Load4(const CharT* aAt) {
  // Building the word from bytes works at any alignment and gives the same value on any host:
  // "abcd" becomes 0x64636261. The casts widen before the shift, since a byte would otherwise be
  // shifted as a signed int.
  return uint32_t(aAt[0]) | (uint32_t(aAt[1]) << 8) | (uint32_t(aAt[2]) << 16) |
         (uint32_t(aAt[3]) << 24);
}

template <typename CharT>
bool UnitsMatchFolded(CharT a, CharT b);

// Latin-1 case pairs differ in bit 0x20 alone, as 'K' (0x4B) and 'k' (0x6B) do. The range test
// rejects pairs that differ by that bit but are not letters of one case pair: '[' and '{', 0xD7
// and 0xF7, 0xDF and 0xFF.
template <>
bool UnitsMatchFolded<uint8_t>(uint8_t a, uint8_t b) {
  if (a == b) return true;
  const uint32_t la = a | 0x20u;
  if (la != (b | 0x20u)) return false;
  return (la >= 'a' && la <= 'z') || (la >= 0xE0 && la <= 0xFE && la != 0xF7);
}

template <>
bool UnitsMatchFolded<char16_t>(char16_t a, char16_t b) {
  return a == b || RegExpFoldCaseBmp(a) == RegExpFoldCaseBmp(b);
}

// Latin-1 text is folded unit by unit. Two-byte text goes to ICU as a whole, so surrogate pairs
// fold as single code points; the UnicodeString constructor with false aliases the n units without
// copying them or expecting a terminator.
template <typename CharT>
bool UnicodeFoldedEqual(const CharT* a, const CharT* b, uint32_t n) {
  if constexpr (sizeof(CharT) == 1) {
    for (uint32_t i = 0; i < n; ++i) {
      if (SimpleFold(a[i]) != SimpleFold(b[i])) return false;
    }
    return true;
  } else {
    icu::UnicodeString sa(false, reinterpret_cast<const UChar*>(a), int32_t(n));
    icu::UnicodeString sb(false, reinterpret_cast<const UChar*>(b), int32_t(n));
    return sa.caseCompare(sb, U_FOLD_CASE_DEFAULT) == 0;
  }
}

// Positions are signed 32-bit unit indexes, so aLength must fit in int32_t. aOutputCount must not
// exceed the program's register count, because the copy on a match goes through the checked
// register access.
template <typename CharT>
int32_t Run(Isolate* aIsolate, const RegExpProgram& aProgram, const CharT* aChars, uint32_t aLength,
            uint32_t aStart, int32_t* aOutput, int32_t aOutputCount, CallOrigin aOrigin,
            uint32_t aBacktrackLimit) {
  const uint8_t* const base = aProgram.code();
  const uint32_t registerCount = uint32_t(aProgram.registerCount());
  IntVector registers;
  registers.Resize(registerCount, "Irregexp SmallVector constructor");
  // -1 marks a capture that has not taken part; the back-reference handlers test for it.
  for (uint32_t i = 0; i < registerCount; ++i) registers.data()[i] = -1;
  IntVector stack;
  // Stays valid for the whole run because the registers are not resized again.
  int32_t* regs = registers.data();
  const int32_t length = int32_t(aLength);
  int32_t pos = int32_t(aStart);
  // The current character starts as the unit before the start position, or as a newline where
  // there is none. Tests that look back, such as a line start or a word boundary, then need no
  // special case at the start of the subject.
  uint32_t cur = aStart > 0 && aStart <= aLength ? uint32_t(aChars[aStart - 1]) : 10;
  uint32_t backtracks = 0;
  const uint8_t* pc = base;

  auto reg = [&](uint32_t r) -> int32_t& {
    if (r >= registerCount) HLV_CRASH("invalid array index");
    return regs[r];
  };
  // False once the stack has grown past its limit; the handlers turn that into kRunError, which
  // bounds the memory a run can take.
  auto push = [&](int32_t v) -> bool {
    stack.Push(v);
    return stack.length() <= kMaxBacktrackStackEntries;
  };
  auto inInput = [&](int32_t at) { return at >= 0 && at < length; };

  // Threaded dispatch: every handler fetches the next opcode itself; the mask keeps the lookup
  // inside the table, whose unused entries stop the process.
#define IRREGEXP_HANDLER_ADDRESS(name, value, length) &&L_##name,
  // The "&& L_OP_INVALID" after the list is a label address, not a logical and. Handlers are found
  // by position, so the list must be in the order of the opcode values.
  static const void* const kHandlers[64] = {
      IRREGEXP_BYTECODES(IRREGEXP_HANDLER_ADDRESS) && L_OP_INVALID, &&L_OP_INVALID};
#undef IRREGEXP_HANDLER_ADDRESS
  // Kept after the jump because several opcodes share one handler body, which tests it to tell
  // them apart.
  uint8_t op;
#define DISPATCH()       \
  do {                   \
    op = pc[0] & 63;     \
    goto* kHandlers[op]; \
  } while (false)

  DISPATCH();
L_OP_SAVE_POS:
  if (!push(pos)) return kRunError;
  pc += 4;
  DISPATCH();
// Pushes an offset from base rather than an address, so that it fits a 32-bit entry; the backtrack
// handler adds base again.
L_OP_SAVE_TARGET:
  if (!push(ReadI32(pc + 4))) return kRunError;
  pc += 8;
  DISPATCH();
// Records a position ahead of or behind the current one without moving. The operands end at byte
// 6, but the step is 8 because instruction sizes are multiples of four.
L_OP_REG_GETS_POS:
  reg(ReadU16(pc + 2)) = pos + ReadI16(pc + 4);
  pc += 8;
  DISPATCH();
L_OP_POS_GETS_REG:
  pos = reg(ReadU16(pc + 2));
  pc += 4;
  DISPATCH();
// The depth is saved as a count, not a pointer, so it survives a reallocation of the stack.
// Restoring it later discards at one stroke the choices pushed in between.
L_OP_REG_GETS_DEPTH:
  reg(ReadU16(pc + 2)) = int32_t(stack.length());
  pc += 4;
  DISPATCH();
L_OP_DEPTH_GETS_REG:
  stack.SetLength(uint32_t(reg(ReadU16(pc + 2))));
  pc += 4;
  DISPATCH();
L_OP_REG_GETS_VALUE:
  reg(ReadU16(pc + 2)) = ReadI32(pc + 4);
  pc += 8;
  DISPATCH();
// The range includes both ends: 4 to 7 clears four registers.
L_OP_REG_RESET_RANGE : {
  const uint32_t from = ReadU16(pc + 2);
  const uint32_t to = ReadU16(pc + 4);
  for (uint32_t r = from; r <= to; ++r) reg(r) = -1;
  pc += 8;
  DISPATCH();
}
L_OP_REG_ADD:
  reg(ReadU16(pc + 2)) += ReadI16(pc + 4);
  pc += 8;
  DISPATCH();
// Stack entries carry no tag, so pops must mirror the pushes exactly; otherwise a position could
// be taken for a code offset.
L_OP_RESTORE_POS:
  pos = stack.Pop();
  pc += 4;
  DISPATCH();
L_OP_SAVE_REG:
  if (!push(reg(ReadU16(pc + 2)))) return kRunError;
  pc += 8;
  DISPATCH();
L_OP_RESTORE_REG:
  reg(ReadU16(pc + 2)) = stack.Pop();
  pc += 4;
  DISPATCH();
L_OP_FAIL_MATCH:
  return kRunNoMatch;
L_OP_ACCEPT_MATCH:
  for (int32_t i = 0; i < aOutputCount; ++i) aOutput[i] = reg(uint32_t(i));
  return kRunMatch;
L_OP_POS_ADD:
  pos += ReadI16(pc + 2);
  pc += 4;
  DISPATCH();
L_OP_JUMP:
  pc = base + ReadU32(pc + 4);
  DISPATCH();
// The offset may be negative, hence the check at both ends. On failure the current character keeps
// its old value.
L_OP_LOAD_1 : {
  const int32_t at = pos + ReadI16(pc + 2);
  if (inInput(at)) {
    cur = aChars[at];
    pc += 8;
  } else {
    pc = base + ReadU32(pc + 4);
  }
  DISPATCH();
}
L_OP_IF_OUT_OF_INPUT:
  pc = inInput(pos + ReadI16(pc + 2)) ? pc + 8 : base + ReadU32(pc + 4);
  DISPATCH();
L_OP_IF_NOT_CLASS:
  pc = InClass(pc[1], cur) ? pc + 8 : base + ReadU32(pc + 4);
  DISPATCH();
L_OP_IF_EQ:
  pc = cur == ReadU16(pc + 2) ? base + ReadU32(pc + 4) : pc + 8;
  DISPATCH();
L_OP_IF_NE:
  pc = cur != ReadU16(pc + 2) ? base + ReadU32(pc + 4) : pc + 8;
  DISPATCH();
// One masked test can cover two characters: with mask 0xDF and value 0x41, both 'A' (0x41) and 'a'
// (0x61) compare equal.
L_OP_IF_MASK_EQ:
  pc = (cur & ReadU32(pc + 4)) == ReadU16(pc + 2) ? base + ReadU32(pc + 8) : pc + 12;
  DISPATCH();
L_OP_IF_MASK_NE:
  pc = (cur & ReadU32(pc + 4)) != ReadU16(pc + 2) ? base + ReadU32(pc + 8) : pc + 12;
  DISPATCH();
// Subtracting first lets one mask cover two characters that differ by a power of two but in
// several bits. For 0x3C and 0x44, minus 8 gives 0x34 and 0x3C, and mask 0xFFF7 turns both into
// 0x34.
L_OP_IF_MINUS_MASK_NE:
  pc = uint16_t((cur - ReadU16(pc + 4)) & ReadU16(pc + 6)) != ReadU16(pc + 2)
           ? base + ReadU32(pc + 8)
           : pc + 12;
  DISPATCH();
L_OP_IF_IN_RANGE:
  pc = cur >= ReadU16(pc + 2) && cur <= ReadU16(pc + 4) ? base + ReadU32(pc + 8) : pc + 12;
  DISPATCH();
L_OP_IF_OUT_OF_RANGE:
  pc = cur < ReadU16(pc + 2) || cur > ReadU16(pc + 4) ? base + ReadU32(pc + 8) : pc + 12;
  DISPATCH();
L_OP_IF_BELOW:
  pc = cur < ReadU16(pc + 2) ? base + ReadU32(pc + 4) : pc + 8;
  DISPATCH();
L_OP_IF_ABOVE:
  pc = cur > ReadU16(pc + 2) ? base + ReadU32(pc + 4) : pc + 8;
  DISPATCH();
L_OP_IF_REG_BELOW:
  pc = reg(ReadU16(pc + 2)) < ReadI32(pc + 4) ? base + ReadU32(pc + 8) : pc + 12;
  DISPATCH();
L_OP_IF_REG_AT_LEAST:
  pc = reg(ReadU16(pc + 2)) >= ReadI32(pc + 4) ? base + ReadU32(pc + 8) : pc + 12;
  DISPATCH();
L_OP_IF_REG_IS_POS:
  pc = reg(ReadU16(pc + 2)) == pos ? base + ReadU32(pc + 4) : pc + 8;
  DISPATCH();
L_OP_IF_AT_START:
  pc = pos + ReadI16(pc + 2) == 0 ? base + ReadU32(pc + 4) : pc + 8;
  DISPATCH();
L_OP_IF_NOT_AT_START:
  pc = pos + ReadI16(pc + 2) != 0 ? base + ReadU32(pc + 4) : pc + 8;
  DISPATCH();
// The top entry is the position saved when the loop iteration began. If it equals the current one,
// the iteration consumed nothing, so the entry is dropped and the branch leaves the loop;
// otherwise it stays on the stack.
L_OP_IF_STALLED:
  if (stack.length() && stack.Top() == pos) {
    (void)stack.Pop();
    pc = base + ReadU32(pc + 4);
  } else {
    pc += 8;
  }
  DISPATCH();
// Moves forward or not at all: with length 100 and a distance of 5, position 10 becomes 95 while
// 97 stays. The current character is reloaded as the unit before the new position, as at the start
// of a run.
L_OP_POS_FROM_END : {
  const int32_t by = ReadI16(pc + 2);
  if (length - pos > by) {
    pos = length - by;
    cur = aChars[pos - 1];
  }
  pc += 4;
  DISPATCH();
}
L_OP_BACKTRACK : {
  // The count is raised before the test, so a limit of 1 ends the run at the first backtrack,
  // while 0 is not met until the 32-bit counter wraps and so in effect means no limit. The result
  // code comes from the instruction itself.
  if (++backtracks == aBacktrackLimit) return ReadI16(pc + 2);
  // The native stack is checked on every 1024th backtrack, or at once when an interrupt is
  // pending. Exhaustion is tested first and gives kRunError for both origins; a plain interrupt
  // gives kRunRetry to a caller from JIT code.
  if ((backtracks & 0x3FF) == 0 || aIsolate->InterruptRequested()) {
    const bool stackExhausted = CurrentStackPosition() < aIsolate->StackLimit();
    if (stackExhausted) return kRunError;
    if (aIsolate->InterruptRequested()) {
      return aOrigin == CallOrigin::FromJit ? kRunRetry : kRunError;
    }
  }
  pc = base + uint32_t(stack.Pop());
  DISPATCH();
}
// Has no bounds check of its own: the program must already have established that this offset lies
// inside the subject.
L_OP_LOAD_1_UNCHECKED:
  cur = aChars[pos + ReadI16(pc + 2)];
  pc += 4;
  DISPATCH();
L_OP_IF_TABLE_BIT:
  pc = TableBit(pc + 8, cur) ? base + ReadU32(pc + 4) : pc + 24;
  DISPATCH();
// Packs two units with the first in the low half: "ab" gives 0x6261 in Latin-1 and 0x00620061 in
// UTF-16, where comparing both units takes the 32-bit tests.
L_OP_LOAD_2 : {
  const int32_t at = pos + ReadI16(pc + 2);
  if (at >= 0 && at + 2 <= length) {
    cur = sizeof(CharT) == 1 ? uint32_t(aChars[at]) | (uint32_t(aChars[at + 1]) << 8)
                             : uint32_t(aChars[at]) | (uint32_t(aChars[at + 1]) << 16);
    pc += 8;
  } else {
    pc = base + ReadU32(pc + 4);
  }
  DISPATCH();
}
L_OP_LOAD_2_UNCHECKED : {
  const int32_t at = pos + ReadI16(pc + 2);
  cur = sizeof(CharT) == 1 ? uint32_t(aChars[at]) | (uint32_t(aChars[at + 1]) << 8)
                           : uint32_t(aChars[at]) | (uint32_t(aChars[at + 1]) << 16);
  pc += 4;
  DISPATCH();
}
// The unchecked form shares this body and ignores the bounds result. Four units fill 32 bits in
// Latin-1 only, so a two-byte subject must not get as far as the load.
L_OP_LOAD_4:
L_OP_LOAD_4_UNCHECKED : {
  const int32_t at = pos + ReadI16(pc + 2);
  const bool fits = at >= 0 && at + 4 <= length;
  if (op == OP_LOAD_4 && !fits) {
    pc = base + ReadU32(pc + 4);
    DISPATCH();
  }
  if (sizeof(CharT) != 1) HLV_CRASH("unreachable code");
  cur = uint32_t(aChars[at]) | (uint32_t(aChars[at + 1]) << 8) | (uint32_t(aChars[at + 2]) << 16) |
        (uint32_t(aChars[at + 3]) << 24);
  pc += op == OP_LOAD_4 ? 8 : 4;
  DISPATCH();
}
L_OP_IF_EQ_32:
  pc = cur == ReadU32(pc + 4) ? base + ReadU32(pc + 8) : pc + 12;
  DISPATCH();
L_OP_IF_NE_32:
  pc = cur != ReadU32(pc + 4) ? base + ReadU32(pc + 8) : pc + 12;
  DISPATCH();
L_OP_IF_MASK_EQ_32:
  pc = (cur & ReadU32(pc + 8)) == ReadU32(pc + 4) ? base + ReadU32(pc + 12) : pc + 16;
  DISPATCH();
L_OP_IF_MASK_NE_32:
  pc = (cur & ReadU32(pc + 8)) != ReadU32(pc + 4) ? base + ReadU32(pc + 12) : pc + 16;
  DISPATCH();
L_OP_POS_ADD_JUMP:
  pos += ReadI16(pc + 2);
  pc = base + ReadU32(pc + 4);
  DISPATCH();
L_OP_IF_BACKREF_NE:
L_OP_IF_BACKREF_NE_FOLD:
L_OP_IF_BACKREF_NE_FOLD_UNICODE:
L_OP_IF_BACKREF_NE_BACK:
L_OP_IF_BACKREF_NE_FOLD_BACK:
L_OP_IF_BACKREF_NE_FOLD_UNICODE_BACK : {
  const uint32_t r = ReadU16(pc + 2);
  const int32_t start = reg(r);
  const int32_t end = reg(r + 1);
  // A group that is unset, still open or empty matches the empty string, so the run goes on
  // without moving. An open group may have a start but an end of -1, which makes the difference
  // negative.
  if (start < 0 || end - start < 1) {
    pc += 8;
    DISPATCH();
  }
  const int32_t n = end - start;
  // Relies on the three backward opcodes being numbered after the three forward ones.
  const bool backward = op >= OP_IF_BACKREF_NE_BACK;
  // Backward matching compares the n units that end at the current position and then moves left:
  // at position 7 with a 3-unit capture it compares units 4 to 6 and ends at 4.
  const int32_t at = backward ? pos - n : pos;
  bool ok = at >= 0 && at + n <= length;
  if (ok) {
    const CharT* a = aChars + start;
    const CharT* b = aChars + at;
    switch (op) {
      case OP_IF_BACKREF_NE:
      case OP_IF_BACKREF_NE_BACK:
        ok = memcmp(a, b, sizeof(CharT) * size_t(n)) == 0;
        break;
      case OP_IF_BACKREF_NE_FOLD:
      case OP_IF_BACKREF_NE_FOLD_BACK:
        for (int32_t i = 0; i < n && ok; ++i) ok = UnitsMatchFolded<CharT>(a[i], b[i]);
        break;
      default:
        ok = UnicodeFoldedEqual(a, b, uint32_t(n));
        break;
    }
  }
  if (!ok) {
    pc = base + ReadU32(pc + 4);
    DISPATCH();
  }
  pos = backward ? pos - n : pos + n;
  pc += 8;
  DISPATCH();
}
L_OP_SCAN_CHAR : {
  const int32_t offset = ReadI16(pc + 2);
  const int32_t advance = ReadI16(pc + 4);
  const uint32_t c = ReadU16(pc + 6);
  const uint8_t* target = base + ReadU32(pc + 12);
  // As unsigned numbers, negative positions become huge, so one comparison covers both ends of the
  // subject. A hit leaves the position unmoved and the character loaded: scanning "xxab" for 'a'
  // with offset 0 and advance 1 stops at position 2. The advance must not be zero, or a miss would
  // repeat for ever.
  while (uint32_t(pos + offset) < uint32_t(length)) {
    cur = aChars[pos + offset];
    if (cur == c) {
      target = base + ReadU32(pc + 8);
      break;
    }
    pos += advance;
  }
  pc = target;
  DISPATCH();
}
// The 16-byte bitmap sits inside the instruction at byte 8, followed by the targets for a hit and
// for the end of input.
L_OP_SCAN_TABLE : {
  const int32_t offset = ReadI16(pc + 2);
  const int32_t advance = ReadI16(pc + 4);
  const uint8_t* target = base + ReadU32(pc + 28);
  while (uint32_t(pos + offset) < uint32_t(length)) {
    cur = aChars[pos + offset];
    if (TableBit(pc + 8, cur)) {
      target = base + ReadU32(pc + 24);
      break;
    }
    pos += advance;
  }
  pc = target;
  DISPATCH();
}
L_OP_SCAN_CHAR_CHECKED:
L_OP_SCAN_MASK:
L_OP_SCAN_EITHER_CHAR:
L_OP_SCAN_ABOVE_OR_NOT_TABLE : {
  const int32_t offset = ReadI16(pc + 2);
  const int32_t advance = ReadI16(pc + 4);
  // The tested bound can differ from the offset read, so that a scan stops as soon as the rest of
  // the pattern cannot fit: offset 0 with bound 3 gives up when fewer than four units remain.
  // Where the instruction has no separate bound, the offset serves.
  int32_t bound = offset;
  int matchAt, noMatchAt;
  if (op == OP_SCAN_CHAR_CHECKED) {
    bound = ReadI16(pc + 8);
    matchAt = 12;
    noMatchAt = 16;
  } else if (op == OP_SCAN_MASK) {
    bound = ReadI16(pc + 12);
    matchAt = 16;
    noMatchAt = 20;
  } else if (op == OP_SCAN_EITHER_CHAR) {
    matchAt = 12;
    noMatchAt = 16;
  } else {
    matchAt = 24;
    noMatchAt = 28;
  }
  const uint8_t* target = base + ReadU32(pc + noMatchAt);
  while (uint32_t(pos + bound) < uint32_t(length)) {
    cur = aChars[pos + offset];
    bool hit;
    // In the last case the limit is tested before the table, because the table sees just the low 7
    // bits and would confuse a higher character with a lower one.
    if (op == OP_SCAN_CHAR_CHECKED)
      hit = cur == ReadU16(pc + 6);
    else if (op == OP_SCAN_MASK)
      hit = (cur & ReadU32(pc + 8)) == ReadU16(pc + 6);
    else if (op == OP_SCAN_EITHER_CHAR)
      hit = cur == ReadU16(pc + 6) || cur == ReadU16(pc + 8);
    else
      hit = cur > ReadU16(pc + 6) || !TableBit(pc + 8, cur);
    if (hit) {
      target = base + ReadU32(pc + matchAt);
      break;
    }
    pos += advance;
  }
  pc = target;
  DISPATCH();
}
L_OP_SCAN_TWO_MASKED : {
  if (sizeof(CharT) != 1) HLV_CRASH("unreachable code");
  const int32_t offset = ReadI16(pc + 2);
  const int32_t advance = ReadI16(pc + 4);
  // This bound is the one guard of the four-byte load, so it must reach at least offset + 3.
  const int32_t bound = ReadI16(pc + 16);
  const uint8_t* target = base + ReadU32(pc + 44);
  while (uint32_t(pos + bound) < uint32_t(length)) {
    cur = Load4(aChars + pos + offset);
    // The first mask is a filter common to both alternatives, which rejects most positions with
    // one comparison. The alternatives are then tried in order, each with its own target, so the
    // first wins if both fit.
    if ((cur & ReadU32(pc + 12)) == ReadU32(pc + 8)) {
      if ((cur & ReadU32(pc + 24)) == ReadU32(pc + 20)) {
        target = base + ReadU32(pc + 36);
        break;
      }
      if ((cur & ReadU32(pc + 32)) == ReadU32(pc + 28)) {
        target = base + ReadU32(pc + 40);
        break;
      }
    }
    pos += advance;
  }
  pc = target;
  DISPATCH();
}
L_OP_SCAN_THREE_MASKED : {
  if (sizeof(CharT) != 1) HLV_CRASH("unreachable code");
  const int32_t scanOffset = ReadI16(pc + 2);
  const int32_t scanAdvance = ReadI16(pc + 4);
  const int32_t bound = ReadI16(pc + 24);
  const int32_t firstOffset = ReadI16(pc + 32);
  const int32_t advance = ReadI16(pc + 44);
  const int32_t secondOffset = ReadI16(pc + 46);
  const uint8_t* target = nullptr;
  // Works in stages, cheapest first: a bitmap scan finds a candidate, one masked word confirms it,
  // and a second word selects among three targets. A candidate that fails a later stage moves on
  // by its own advance, and the bitmap scan starts again.
  while (!target) {
    while (uint32_t(pos + scanOffset) < uint32_t(length)) {
      cur = aChars[pos + scanOffset];
      if (TableBit(pc + 8, cur)) break;
      pos += scanAdvance;
    }
    if (uint32_t(pos + bound) >= uint32_t(length)) {
      target = base + ReadU32(pc + 28);
      break;
    }
    cur = Load4(aChars + pos + firstOffset);
    // The second word may lie beyond the tested bound, so it has its own range check; if it does
    // not fit, the candidate counts as a miss.
    if ((cur & ReadU32(pc + 40)) == ReadU32(pc + 36) && pos + secondOffset >= 0 &&
        pos + secondOffset + 4 <= length) {
      cur = Load4(aChars + pos + secondOffset);
      // The entries at bytes 48, 60 and 72 each hold a value, a mask and a target; the first that
      // fits wins.
      for (int triple = 48; triple <= 72; triple += 12) {
        if ((cur & ReadU32(pc + triple + 4)) == ReadU32(pc + triple)) {
          target = base + ReadU32(pc + triple + 8);
          break;
        }
      }
    }
    if (!target) pos += advance;
  }
  pc = target;
  DISPATCH();
}
L_OP_INVALID:
  // Invalid opcodes.
  HLV_CRASH("unreachable code");
#undef DISPATCH
}

}  // namespace

// A non-null twoByte pointer selects the UTF-16 run; otherwise the Latin-1 pointer is used. On a
// match aOutput receives the first aOutputCount registers, with -1 for captures that took no part.
int32_t RunRegExpBytecode(Isolate* aIsolate, const RegExpProgram& aProgram,
                          const RegExpInput& aInput, uint32_t aStart, int32_t* aOutput,
                          int32_t aOutputCount, CallOrigin aOrigin, uint32_t aBacktrackLimit) {
  if (aInput.twoByte) {
    return Run(aIsolate, aProgram, aInput.twoByte, aInput.length, aStart, aOutput, aOutputCount,
               aOrigin, aBacktrackLimit);
  }
  return Run(aIsolate, aProgram, aInput.latin1, aInput.length, aStart, aOutput, aOutputCount,
             aOrigin, aBacktrackLimit);
}

}  // namespace js::irregexp
