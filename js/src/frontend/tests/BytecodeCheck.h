// Test-side readers of emitted code, written apart from the emitter so that they catch its
// faults: a stack-depth checker driven by the instruction-set tables and jump targets, and a
// source-note decoder giving the line and column of every instruction.
#ifndef JS_SRC_FRONTEND_TESTS_BYTECODECHECK_H_
#define JS_SRC_FRONTEND_TESTS_BYTECODECHECK_H_

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "js/src/frontend/BytecodeUtil.h"
#include "js/src/frontend/Stencil.h"

namespace js::frontend::testing {

struct StackCheck {
  bool ok = true;
  std::string problem;
  uint32_t maxDepth = 0;
};

// One linear pass: the depth at an instruction is the recorded depth of a jump to it when the
// previous instruction does not fall through, else the running depth, which must agree with
// every jump to it. A Case that jumps has also popped the discriminant.
inline StackCheck CheckStack(const uint8_t* aCode, size_t aLength) {
  StackCheck result;
  std::map<size_t, int64_t> targets;
  int64_t depth = 0;
  bool fallsThrough = true;
  auto fail = [&](size_t aOffset, const std::string& aWhat) {
    if (result.ok) {
      result.ok = false;
      result.problem = "at " + std::to_string(aOffset) + ": " + aWhat;
    }
  };
  auto join = [&](size_t aTarget, int64_t aDepth, size_t aFrom) {
    auto it = targets.find(aTarget);
    if (it == targets.end()) {
      targets[aTarget] = aDepth;
    } else if (it->second != aDepth) {
      fail(aFrom, "jump to " + std::to_string(aTarget) + " with depth " + std::to_string(aDepth) +
                      ", expected " + std::to_string(it->second));
    }
  };
  size_t off = 0;
  while (off < aLength && result.ok) {
    const uint8_t* pc = aCode + off;
    if (*pc >= JSOP_LIMIT) {
      fail(off, "not an opcode");
      break;
    }
    JSOp op = JSOp(*pc);
    const JSCodeSpec& spec = CodeSpec(op);
    if (off + spec.length > aLength) {
      fail(off, "truncated instruction");
      break;
    }
    auto known = targets.find(off);
    if (known != targets.end()) {
      if (!fallsThrough) {
        depth = known->second;
      } else if (known->second != depth) {
        fail(off, "join with depths " + std::to_string(depth) + " and " +
                      std::to_string(known->second));
      }
    }
    targets[off] = depth;
    unsigned uses = StackUses(pc);
    if (int64_t(uses) > depth) {
      fail(off, std::string("JSOp::") + CodeName(op) + " underflows");
      break;
    }
    depth = depth - uses + StackDefs(pc);
    if (uint64_t(depth) > result.maxDepth) result.maxDepth = uint32_t(depth);
    if (IsJumpOpcode(op)) {
      int64_t target = int64_t(off) + GET_JUMP_OFFSET(pc);
      if (target < 0 || size_t(target) >= aLength) {
        fail(off, "jump out of the code");
        break;
      }
      join(size_t(target), op == JSOp::Case ? depth - 1 : depth, off);
    }
    fallsThrough = !OpNeverFallsThrough(op);
    off += spec.length;
  }
  if (result.ok && off != aLength) fail(off, "code ends inside an instruction");
  return result;
}

struct Position {
  uint32_t line;
  uint32_t column;
  bool breakpoint;
  bool stepSeparator;
};

// The position of every bytecode offset that a note names, decoded from the note stream.
inline std::map<uint32_t, Position> DecodeNotes(const uint8_t* aNotes, size_t aLength,
                                                uint32_t aStartLine, uint32_t aStartColumn) {
  std::map<uint32_t, Position> out;
  uint32_t offset = 0, line = aStartLine, column = aStartColumn;
  auto operand = [&](size_t* aAt) -> uint32_t {
    uint8_t first = aNotes[(*aAt)++];
    if (!(first & 0x80)) return first;
    uint32_t v = uint32_t(first & 0x7F) << 24 | uint32_t(aNotes[*aAt]) << 16 |
                 uint32_t(aNotes[*aAt + 1]) << 8 | aNotes[*aAt + 2];
    *aAt += 3;
    return v;
  };
  for (size_t at = 0; at < aLength;) {
    uint8_t header = aNotes[at++];
    if (header & 0x80) {
      offset += header & 0x7F;
      continue;
    }
    offset += header & 0x0F;
    uint8_t type = header >> 4;
    Position& p = out[offset];
    switch (type) {
      case 0: {
        uint32_t delta = operand(&at);
        column += (delta & 0x40000000) ? delta | 0x80000000 : delta;
        break;
      }
      case 1:
        ++line;
        column = 1;
        break;
      case 2:
        ++line;
        column = operand(&at);
        break;
      case 3:
        line = aStartLine + operand(&at);
        column = 1;
        break;
      case 4:
        line = aStartLine + operand(&at);
        column = operand(&at);
        break;
      case 5:
        p.breakpoint = true;
        break;
      case 6:
        p.breakpoint = p.stepSeparator = true;
        break;
      default:
        break;
    }
    p.line = line;
    p.column = column;
  }
  return out;
}

}  // namespace js::frontend::testing

#endif  // JS_SRC_FRONTEND_TESTS_BYTECODECHECK_H_
