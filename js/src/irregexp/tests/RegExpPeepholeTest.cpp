#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "js/src/irregexp/RegExpBytecodeWriter.h"
#include "js/src/irregexp/RegExpInterpreter.h"
#include "js/src/irregexp/tests/RegExpTestUtil.h"

namespace js::irregexp {
namespace {

using testing::TestEnv;

// A hand-assembled program around one scan loop:
//   0: OP_JUMP to the loop (or into its middle)
//   8: the loop
//   E: r1 = 3 (the code right after the loop), M1: r1 = 1, M2: r1 = 2, each then accepting
//      with r0 = pos; F: fail.
struct Program {
  std::vector<uint8_t> bytes;
  uint32_t E = 0, M1 = 0, M2 = 0, F = 0;
  static constexpr uint32_t S = 8;

  uint32_t Op(uint8_t aOp) {
    const uint32_t at = uint32_t(bytes.size());
    bytes.resize(at + kBytecodeLengths[aOp], 0);
    bytes[at] = aOp;
    return at;
  }
  void U16(uint32_t aAt, int aOffset, uint32_t aValue) {
    const uint16_t v = uint16_t(aValue);
    memcpy(&bytes[aAt + uint32_t(aOffset)], &v, 2);
  }
  void U32(uint32_t aAt, int aOffset, uint32_t aValue) {
    memcpy(&bytes[aAt + uint32_t(aOffset)], &aValue, 4);
  }
  void Table(uint32_t aAt, int aOffset, const char* aChars) {
    for (const char* c = aChars; *c; ++c) {
      bytes[aAt + uint32_t(aOffset) + ((uint8_t(*c) >> 3) & 15)] |= uint8_t(1 << (*c & 7));
    }
  }
  // Lays out the exits once the loop of `aLoopLength` bytes has been placed.
  void Begin(uint32_t aLoopLength) {
    E = S + aLoopLength;
    M1 = E + 16;
    M2 = E + 32;
    F = E + 60;
    U32(Op(OP_JUMP), 4, S);
  }
  void End() {
    const uint32_t accept = E + 48;
    for (uint32_t value : {3u, 1u, 2u}) {
      const uint32_t at = Op(OP_REG_GETS_VALUE);
      U16(at, 2, 1);
      U32(at, 4, value);
      U32(Op(OP_JUMP), 4, accept);
    }
    U16(Op(OP_REG_GETS_POS), 2, 0);
    (void)Op(OP_ACCEPT_MATCH);
    EXPECT_EQ(Op(OP_FAIL_MATCH), F);
  }
};

uint32_t Word(const char* aFour) {
  uint32_t v;
  memcpy(&v, aFour, 4);
  return v;
}

void ScanTable(Program& p, bool aLoopBack) {
  p.Begin(40);
  const uint32_t s = Program::S;
  p.U32(p.Op(OP_LOAD_1), 4, p.F);
  const uint32_t bit = p.Op(OP_IF_TABLE_BIT);
  p.U32(bit, 4, p.M1);
  p.Table(bit, 8, "xy");
  const uint32_t step = p.Op(OP_POS_ADD_JUMP);
  p.U16(step, 2, 1);
  p.U32(step, 4, aLoopBack ? s : p.F);
}

void ScanChar(Program& p, bool aLoopBack) {
  p.Begin(24);
  p.U32(p.Op(OP_LOAD_1), 4, p.F);
  const uint32_t eq = p.Op(OP_IF_EQ);
  p.U16(eq, 2, 'x');
  p.U32(eq, 4, p.M1);
  const uint32_t step = p.Op(OP_POS_ADD_JUMP);
  p.U16(step, 2, 1);
  p.U32(step, 4, aLoopBack ? Program::S : p.F);
}

void ScanCharChecked(Program& p, bool aLoopBack) {
  p.Begin(28);
  const uint32_t check = p.Op(OP_IF_OUT_OF_INPUT);
  p.U16(check, 2, 1);  // the character after the x must exist too
  p.U32(check, 4, p.F);
  (void)p.Op(OP_LOAD_1_UNCHECKED);
  const uint32_t eq = p.Op(OP_IF_EQ);
  p.U16(eq, 2, 'x');
  p.U32(eq, 4, p.M1);
  const uint32_t step = p.Op(OP_POS_ADD_JUMP);
  p.U16(step, 2, 1);
  p.U32(step, 4, aLoopBack ? Program::S : p.F);
}

void ScanMask(Program& p, bool aLoopBack) {
  p.Begin(32);
  const uint32_t check = p.Op(OP_IF_OUT_OF_INPUT);
  p.U32(check, 4, p.F);
  (void)p.Op(OP_LOAD_1_UNCHECKED);
  const uint32_t eq = p.Op(OP_IF_MASK_EQ);
  p.U16(eq, 2, 'X');
  p.U32(eq, 4, 0xDF);  // x or X
  p.U32(eq, 8, p.M1);
  const uint32_t step = p.Op(OP_POS_ADD_JUMP);
  p.U16(step, 2, 1);
  p.U32(step, 4, aLoopBack ? Program::S : p.F);
}

void EitherChar(Program& p, bool aSameTarget) {
  p.Begin(32);
  p.U32(p.Op(OP_LOAD_1), 4, p.F);
  const uint32_t x = p.Op(OP_IF_EQ);
  p.U16(x, 2, 'x');
  p.U32(x, 4, p.M1);
  const uint32_t y = p.Op(OP_IF_EQ);
  p.U16(y, 2, 'y');
  p.U32(y, 4, aSameTarget ? p.M1 : p.M2);
  const uint32_t step = p.Op(OP_POS_ADD_JUMP);
  p.U16(step, 2, 1);
  p.U32(step, 4, Program::S);
}

void AboveOrNotTable(Program& p, bool aLoopBack) {
  p.Begin(56);
  const uint32_t s = Program::S;
  p.U32(p.Op(OP_LOAD_1), 4, p.F);
  const uint32_t above = p.Op(OP_IF_ABOVE);
  p.U16(above, 2, 'z');
  p.U32(above, 4, s + 56);
  const uint32_t bit = p.Op(OP_IF_TABLE_BIT);
  p.U32(bit, 4, s + 48);
  p.Table(bit, 8, "abcdefghijklmnopqrstuvwxyz");
  p.U32(p.Op(OP_JUMP), 4, s + 56);
  const uint32_t step = p.Op(OP_POS_ADD_JUMP);
  p.U16(step, 2, 1);
  p.U32(step, 4, aLoopBack ? s : p.F);
}

void TwoMasked(Program& p, bool aLoopBack) {
  p.Begin(68);
  const uint32_t s = Program::S;
  const uint32_t check = p.Op(OP_IF_OUT_OF_INPUT);
  p.U16(check, 2, 3);
  p.U32(check, 4, p.F);
  (void)p.Op(OP_LOAD_4_UNCHECKED);
  const uint32_t both = p.Op(OP_IF_MASK_EQ_32);
  p.U32(both, 4, Word("ab\0\0"));
  p.U32(both, 8, 0xFFFF);
  p.U32(both, 12, s + 36);
  const uint32_t step = p.Op(OP_POS_ADD_JUMP);
  p.U16(step, 2, 1);
  p.U32(step, 4, aLoopBack ? s : p.F);
  const uint32_t first = p.Op(OP_IF_MASK_EQ_32);
  p.U32(first, 4, Word("abcd"));
  p.U32(first, 8, 0xFFFFFFFF);
  p.U32(first, 12, p.M1);
  const uint32_t second = p.Op(OP_IF_MASK_NE_32);
  p.U32(second, 4, Word("abxy"));
  p.U32(second, 8, 0xFFFFFFFF);
  p.U32(second, 12, s + 28);
}

void ThreeMasked(Program& p, bool aLoopBack) {
  p.Begin(124);
  const uint32_t s = Program::S;
  const uint32_t scan = p.Op(OP_SCAN_TABLE);
  p.U16(scan, 4, 1);
  p.Table(scan, 8, "a");
  p.U32(scan, 24, s + 32);
  p.U32(scan, 28, s + 32);
  const uint32_t check = p.Op(OP_IF_OUT_OF_INPUT);
  p.U16(check, 2, 3);
  p.U32(check, 4, p.F);
  (void)p.Op(OP_LOAD_4_UNCHECKED);
  const uint32_t first = p.Op(OP_IF_MASK_EQ_32);
  p.U32(first, 4, Word("ab\0\0"));
  p.U32(first, 8, 0xFFFF);
  p.U32(first, 12, s + 68);
  const uint32_t step = p.Op(OP_POS_ADD_JUMP);
  p.U16(step, 2, 1);
  p.U32(step, 4, aLoopBack ? s : p.F);
  const uint32_t load = p.Op(OP_LOAD_4);
  p.U16(load, 2, 2);
  p.U32(load, 4, s + 60);
  const struct {
    uint8_t op;
    const char* chars;
    uint32_t target;
  } tests[] = {{OP_IF_MASK_EQ_32, "cdef", p.M1},
               {OP_IF_MASK_EQ_32, "cdxy", p.M2},
               {OP_IF_MASK_NE_32, "zzzz", s + 60}};
  for (const auto& t : tests) {
    const uint32_t at = p.Op(t.op);
    p.U32(at, 4, Word(t.chars));
    p.U32(at, 8, 0xFFFFFFFF);
    p.U32(at, 12, t.target);
  }
}

// "r0,r1" of a match, or "none".
std::string RunProgram(TestEnv& aEnv, const std::vector<uint8_t>& aCode, const char* aSubject) {
  RegExpProgram program;
  auto* code = static_cast<uint8_t*>(malloc(aCode.size()));
  memcpy(code, aCode.data(), aCode.size());
  program.Adopt(code, uint32_t(aCode.size()), 2);
  RegExpInput input;
  input.latin1 = reinterpret_cast<const uint8_t*>(aSubject);
  input.length = uint32_t(strlen(aSubject));
  int32_t out[2] = {-1, -1};
  const int32_t status =
      RunRegExpBytecode(&aEnv.isolate, program, input, 0, out, 2, CallOrigin::FromRuntime, 0);
  if (status != kRunMatch)
    return status == kRunNoMatch ? "none" : "status " + std::to_string(status);
  return std::to_string(out[0]) + "," + std::to_string(out[1]);
}

struct Case {
  const char* name;
  void (*build)(Program&, bool);
  uint8_t fused;
  struct {
    const char* subject;
    const char* expected;
  } runs[4];
};

const Case kCases[] = {
    {"table",
     ScanTable,
     OP_SCAN_TABLE,
     {{"aaya", "2,1"}, {"aaa", "none"}, {"x", "0,1"}, {"", "none"}}},
    {"char",
     ScanChar,
     OP_SCAN_CHAR,
     {{"abcx", "3,1"}, {"abc", "none"}, {"xx", "0,1"}, {"", "none"}}},
    {"char checked",
     ScanCharChecked,
     OP_SCAN_CHAR_CHECKED,
     {{"axb", "1,1"}, {"abx", "none"}, {"xxx", "0,1"}, {"", "none"}}},
    {"mask",
     ScanMask,
     OP_SCAN_MASK,
     {{"abX", "2,1"}, {"abx", "2,1"}, {"ab", "none"}, {"", "none"}}},
    {"either",
     EitherChar,
     OP_SCAN_EITHER_CHAR,
     {{"aby", "2,1"}, {"ax", "1,1"}, {"abc", "none"}, {"", "none"}}},
    {"above or not table",
     AboveOrNotTable,
     OP_SCAN_ABOVE_OR_NOT_TABLE,
     {{"ab{c", "2,3"}, {"ab1", "2,3"}, {"abc", "none"}, {"\xe9", "0,3"}}},
    {"two masked",
     TwoMasked,
     OP_SCAN_TWO_MASKED,
     {{"xxabcd", "2,1"}, {"abzzabxy", "4,3"}, {"abzzab", "none"}, {"ab", "none"}}},
    {"three masked",
     ThreeMasked,
     OP_SCAN_THREE_MASKED,
     {{"xabcdef", "1,1"}, {"aabcdxy", "1,2"}, {"abzzzzq", "0,3"}, {"abcdq", "none"}}},
};

// Each loop is recognised and fused, jumps to code after it move with that code, and the fused
// program gives the loop's results.
TEST(RegExpPeephole, EachScanLoopIsFused) {
  TestEnv env;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Program p;
    c.build(p, true);
    p.End();
    uint32_t length = 0;
    uint8_t* raw = PeepholeOptimize(p.bytes.data(), uint32_t(p.bytes.size()), &length);
    const std::vector<uint8_t> fused(raw, raw + length);
    free(raw);
    const uint32_t shrink = p.E - Program::S - kBytecodeLengths[c.fused];
    ASSERT_EQ(fused.size(), p.bytes.size() - shrink);
    EXPECT_EQ(fused[Program::S], c.fused);
    EXPECT_EQ(ReadU32(&fused[4]), Program::S);
    // The exits moved with the code: the jump from the first exit to the accepting code.
    EXPECT_EQ(ReadU32(&fused[p.E - shrink + 12]), p.E + 48 - shrink);
    for (const auto& run : c.runs) {
      EXPECT_EQ(RunProgram(env, p.bytes, run.subject), run.expected) << "loop on " << run.subject;
      EXPECT_EQ(RunProgram(env, fused, run.subject), run.expected) << "fused on " << run.subject;
    }
  }
}

// A loop that does not jump back to its start, that some outside jump enters in its middle, or
// whose two compares go to different places, is copied unchanged.
TEST(RegExpPeephole, LoopsThatMustStayUnchanged) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Variant 0 builds the loop without its jump back (for the two-character scan: with the
    // compares going to different places); variant 1 builds it whole and enters it in the middle.
    for (int variant = 0; variant < 2; ++variant) {
      Program p;
      c.build(p, variant == 1);
      p.End();
      if (variant == 1) {
        // The outside jump at 0 lands on the loop's second instruction.
        p.U32(0, 4, Program::S + kBytecodeLengths[p.bytes[Program::S]]);
      }
      uint32_t length = 0;
      uint8_t* raw = PeepholeOptimize(p.bytes.data(), uint32_t(p.bytes.size()), &length);
      const std::vector<uint8_t> out(raw, raw + length);
      free(raw);
      EXPECT_EQ(out, p.bytes) << "variant " << variant;
    }
  }
  // A kept target that points back into the loop itself would lose its place.
  Program p;
  ScanChar(p, true);
  p.End();
  p.U32(Program::S + 8, 4, Program::S + 8);  // the compare jumps to itself
  uint32_t length = 0;
  uint8_t* raw = PeepholeOptimize(p.bytes.data(), uint32_t(p.bytes.size()), &length);
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + length), p.bytes);
  free(raw);
}

}  // namespace
}  // namespace js::irregexp
