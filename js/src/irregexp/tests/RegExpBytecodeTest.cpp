/*
 * Emits small programs through RegExpBytecodeWriter and checks opcodes, operands and jump targets
 * at fixed byte offsets. Later tests feed such programs to PeepholeOptimize, then compile real
 * patterns with the pass on and off to see that the result stays the same while the instructions
 * change. The last test hands invalid opcodes to the interpreter. Most offsets depend on the
 * layout of the instructions before them, so a changed instruction length shifts the expected
 * numbers.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "js/src/irregexp/RegExpBytecodeWriter.h"
#include "js/src/irregexp/RegExpInterpreter.h"
#include "js/src/irregexp/tests/RegExpTestUtil.h"

namespace js::irregexp {
namespace {

using testing::TestEnv;

// FinishCode hands over a block that the caller frees. Copying it into a vector first lets a
// failed ASSERT leave the test without leaking it.
std::vector<uint8_t> Finish(RegExpBytecodeWriter& aWriter) {
  uint32_t length = 0;
  uint8_t* code = aWriter.FinishCode(&length);
  std::vector<uint8_t> out(code, code + length);
  free(code);
  return out;
}

TEST(RegExpBytecodeWriter, SmallestProgram) {
  TestEnv env;
  Zone zone(&env.alloc);
  for (bool fallBack : {false, true}) {
    RegExpBytecodeWriter writer(&zone, RegExpEmitter::kOneByte);
    // Keeps the emitted bytes as written, so that the offsets below hold.
    writer.SetPeephole(false);
    writer.SetCanFallBack(fallBack);
    EXPECT_FALSE(writer.SucceedMatch());
    const std::vector<uint8_t> code = Finish(writer);
    ASSERT_EQ(code.size(), 8u);
    EXPECT_EQ(code[0], OP_ACCEPT_MATCH);
    // Nobody asked for this instruction: FinishCode ends the program with it. Its operand at byte
    // 6 depends on whether the program may fall back.
    EXPECT_EQ(code[4], OP_BACKTRACK);
    EXPECT_EQ(ReadI16(&code[6]), fallBack ? -3 : 0);
  }
}

TEST(RegExpBytecodeWriter, OperandsLabelsAndFusion) {
  TestEnv env;
  Zone zone(&env.alloc);
  RegExpBytecodeWriter writer(&zone, RegExpEmitter::kTwoByte);
  writer.SetPeephole(false);
  RegExpLabel target;
  writer.BranchIfChar(0xFFFF, &target);   // 0: OP_IF_EQ, 8 bytes
  // 0x10000 no longer fits in 16 bits, so the character takes a word of its own at 12 and the jump
  // target moves to 16, eight bytes into the instruction instead of four.
  writer.BranchIfChar(0x10000, &target);  // 8: OP_IF_EQ_32, 12 bytes
  writer.JumpTo(&target);                 // 20: OP_JUMP
  writer.MovePosition(1);                 // 28: fused with the jump below
  writer.JumpTo(&target);
  writer.MovePosition(2);  // 36: OP_POS_ADD
  RegExpLabel between;
  // Binding a label here is enough to stop the fusion, even though nothing jumps to it: a jump to
  // this place must land after the move and before the jump.
  writer.BindLabel(&between);
  writer.JumpTo(&target);  // 40: OP_JUMP, not fused
  RegExpLabel end;
  // Four characters from offset 0 must exist, so the check tests offset 0 + 4 - 1 = 3. The load
  // after it can then skip its own check. In the next call both counts are 2, and the load checks
  // for itself.
  writer.DoLoadChars(0, &end, true, 1, 4);  // 48: OP_IF_OUT_OF_INPUT 3, 56: OP_LOAD_1_UNCHECKED
  writer.DoLoadChars(0, &end, true, 2, 2);  // 60: OP_LOAD_2
  writer.BindLabel(&target);                // 68
  writer.JumpTo(&target);                   // 68: a bound label is written directly
  writer.BindLabel(&end);
  const std::vector<uint8_t> code = Finish(writer);
  EXPECT_EQ(code[0], OP_IF_EQ);
  EXPECT_EQ(code[8], OP_IF_EQ_32);
  EXPECT_EQ(ReadU32(&code[12]), 0x10000u);
  EXPECT_EQ(code[20], OP_JUMP);
  EXPECT_EQ(code[28], OP_POS_ADD_JUMP);
  EXPECT_EQ(ReadI16(&code[30]), 1);
  EXPECT_EQ(code[36], OP_POS_ADD);
  EXPECT_EQ(code[40], OP_JUMP);
  EXPECT_EQ(code[48], OP_IF_OUT_OF_INPUT);
  EXPECT_EQ(ReadI16(&code[50]), 3);
  EXPECT_EQ(code[56], OP_LOAD_1_UNCHECKED);
  EXPECT_EQ(code[60], OP_LOAD_2);
  // Places of the operands that name the target: five jumps emitted before the label was bound and
  // filled in later, and the one at 72 written after it.
  for (int at : {4, 16, 24, 32, 44, 72}) {
    EXPECT_EQ(ReadU32(&code[size_t(at)]), 68u) << at;
  }
  // The end label is bound after the last 8-byte jump, 68 + 8 = 76, which is where FinishCode puts
  // the closing instruction.
  EXPECT_EQ(ReadU32(&code[52]), 76u);
  EXPECT_EQ(code[76], OP_BACKTRACK);
}

TEST(RegExpPeephole, ScanLoopsAndJumps) {
  TestEnv env;
  Zone zone(&env.alloc);
  // Builds a search loop for 'x' by hand. The first flag makes it a real loop or sends its last
  // jump out to none; the second adds an 8-byte jump in front, which moves the loop from byte 8 to
  // 16.
  auto build = [&](bool aLoopBack, bool aJumpInside) {
    RegExpBytecodeWriter writer(&zone, RegExpEmitter::kOneByte);
    writer.SetPeephole(false);
    RegExpLabel loop, found, none, inside, after;
    if (aJumpInside) writer.JumpTo(&inside);  // 0: a jump from elsewhere into the loop
    writer.JumpTo(&after);                    // a jump past the loop
    writer.BindLabel(&loop);
    writer.LoadChars(0, &none, true, 1);
    writer.BindLabel(&inside);
    writer.BranchIfChar('x', &found);
    writer.MovePosition(1);
    writer.JumpTo(aLoopBack ? &loop : &none);
    writer.BindLabel(&after);
    writer.BindLabel(&found);
    (void)writer.SucceedMatch();
    writer.BindLabel(&none);
    writer.FailMatch();
    uint32_t length = 0;
    uint8_t* raw = writer.FinishCode(&length);
    std::vector<uint8_t> code(raw, raw + length);
    free(raw);
    return code;
  };
  for (bool jumpInside : {false, true}) {
    const std::vector<uint8_t> plain = build(true, jumpInside);
    uint32_t length = 0;
    uint8_t* optimized = PeepholeOptimize(plain.data(), uint32_t(plain.size()), &length);
    const size_t loopAt = jumpInside ? 16 : 8;
    if (jumpInside) {
      // A jump into the middle keeps the loop as it is.
      EXPECT_EQ(std::vector<uint8_t>(optimized, optimized + length), plain);
    } else {
      // One scan instruction replaces the load, the test and the fused move and jump, and is 8
      // bytes shorter than they were.
      ASSERT_EQ(length, plain.size() - 8);
      EXPECT_EQ(optimized[loopAt], OP_SCAN_CHAR);
      EXPECT_EQ(ReadU16(optimized + loopAt + 6), uint16_t('x'));
      // The jump past the loop moved with the code after it.
      EXPECT_EQ(ReadU32(optimized + 4), ReadU32(&plain[4]) - 8);
    }
    free(optimized);
  }
  // A loop that does not jump back to its load stays unchanged.
  const std::vector<uint8_t> other = build(false, false);
  uint32_t length = 0;
  uint8_t* same = PeepholeOptimize(other.data(), uint32_t(other.size()), &length);
  EXPECT_EQ(std::vector<uint8_t>(same, same + length), other);
  free(same);
}

TEST(RegExpPeephole, ScanRunsLikeTheLoop) {
  TestEnv env;
  const std::u16string subject = u"aaaaaaaaaxbx";
  for (bool peephole : {false, true}) {
    RegExpOptions& options = MutableRegExpOptionsForTesting();
    const bool saved = options.peepholeOptimization;
    // Set before anything is compiled in this pass of the loop. The options are shared, so the
    // saved value is put back at the end of the pass.
    options.peepholeOptimization = peephole;
    EXPECT_EQ(testing::RunOnce(env, u"x[a-c]", 0, subject, 0, true), "9,11");
    // The search for the first character became one scan instruction.
    RegExpShared shared(u"x[a-c]", 6, 0);
    RegExpError error;
    ASSERT_TRUE(CompileRegExpProgram(&env.isolate, &shared, true, &error));
    const RegExpProgram& program = *shared.bytecode[0];
    bool scans = false;
    // Steps by instruction length, so that an operand byte is not taken for an opcode. The mask
    // keeps the index below 64.
    for (uint32_t at = 0; at < program.length(); at += kBytecodeLengths[program.code()[at] & 63]) {
      scans = scans || program.code()[at] == OP_SCAN_CHAR;
    }
    EXPECT_EQ(scans, peephole);
    // Several first characters: a table scan.
    EXPECT_EQ(testing::RunOnce(env, u"[xb][a-c]", 0, subject, 0, true), "9,11");
    RegExpShared several(u"[xy][a-c]", 9, 0);
    ASSERT_TRUE(CompileRegExpProgram(&env.isolate, &several, true, &error));
    const RegExpProgram& table = *several.bytecode[0];
    bool tableScan = false;
    for (uint32_t at = 0; at < table.length(); at += kBytecodeLengths[table.code()[at] & 63]) {
      tableScan = tableScan || table.code()[at] == OP_SCAN_TABLE;
    }
    EXPECT_EQ(tableScan, peephole);
    options.peepholeOptimization = saved;
  }
}

TEST(RegExpInterpreterDeathTest, InvalidOpcodesStop) {
  for (uint8_t op : {uint8_t(0), uint8_t(62), uint8_t(63)}) {
    // The statement runs in a child process, so it builds all it needs itself, and the crash text
    // is matched from the parent.
    EXPECT_DEATH(
        {
          TestEnv env;
          RegExpProgram program;
          auto* code = static_cast<uint8_t*>(calloc(8, 1));
          code[0] = op;
          program.Adopt(code, 8, 2);
          RegExpInput input;
          const uint8_t text[1] = {'a'};
          input.latin1 = text;
          input.length = 1;
          int32_t out[2];
          (void)RunRegExpBytecode(&env.isolate, program, input, 0, out, 2, CallOrigin::FromRuntime,
                                  0);
        },
        "HLV_CRASH\\(unreachable code\\)");
  }
}

}  // namespace
}  // namespace js::irregexp
