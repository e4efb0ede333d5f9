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

// Follows every path from the entry, the catch and finally handlers the try notes name (a
// finally block starts with three values) and the targets of table switches (read from the
// resume offsets): the depth at an instruction must agree on every path that reaches it, and
// code no path reaches is not looked at. A Case that jumps has also popped the discriminant.
inline StackCheck CheckStack(const uint8_t* aCode, size_t aLength,
                             const std::vector<uint32_t>& aResumeOffsets = {},
                             const std::vector<TryNote>& aTryNotes = {}) {
  StackCheck result;
  auto fail = [&](size_t aOffset, const std::string& aWhat) {
    if (result.ok) {
      result.ok = false;
      result.problem = "at " + std::to_string(aOffset) + ": " + aWhat;
    }
  };
  // Instruction boundaries first.
  std::map<size_t, bool> starts;
  size_t off = 0;
  while (off < aLength) {
    if (aCode[off] >= JSOP_LIMIT) {
      fail(off, "not an opcode");
      return result;
    }
    size_t length = CodeSpec(JSOp(aCode[off])).length;
    if (off + length > aLength) {
      fail(off, "truncated instruction");
      return result;
    }
    starts[off] = true;
    off += length;
  }
  std::map<size_t, int64_t> depths;
  std::vector<std::pair<size_t, int64_t>> work;
  auto reach = [&](size_t aTarget, int64_t aDepth, size_t aFrom) {
    if (aTarget >= aLength || !starts.count(aTarget)) {
      fail(aFrom, "jump out of the code");
      return;
    }
    work.push_back({aTarget, aDepth});
  };
  if (aLength > 0) work.push_back({0, 0});
  for (const TryNote& note : aTryNotes) {
    if (note.kind == 0) reach(note.start + note.length, note.stackDepth, note.start);
    if (note.kind == 1) reach(note.start + note.length, int64_t(note.stackDepth) + 3, note.start);
  }
  while (!work.empty() && result.ok) {
    auto [at, depth] = work.back();
    work.pop_back();
    while (result.ok) {
      auto known = depths.find(at);
      if (known != depths.end()) {
        if (known->second != depth) {
          fail(at, "join with depths " + std::to_string(depth) + " and " +
                       std::to_string(known->second));
        }
        break;
      }
      depths[at] = depth;
      const uint8_t* pc = aCode + at;
      JSOp op = JSOp(*pc);
      unsigned uses = StackUses(pc);
      if (int64_t(uses) > depth) {
        fail(at, std::string("JSOp::") + CodeName(op) + " underflows");
        break;
      }
      depth = depth - uses + StackDefs(pc);
      if (uint64_t(depth) > result.maxDepth) result.maxDepth = uint32_t(depth);
      if (IsJumpOpcode(op)) {
        int64_t target = int64_t(at) + GET_JUMP_OFFSET(pc);
        if (target < 0) {
          fail(at, "jump out of the code");
          break;
        }
        reach(size_t(target), op == JSOp::Case ? depth - 1 : depth, at);
      } else if (op == JSOp::TableSwitch) {
        int64_t target = int64_t(at) + GET_JUMP_OFFSET(pc);
        int32_t low = int32_t(GET_UINT32_AT(pc + 5)), high = int32_t(GET_UINT32_AT(pc + 9));
        uint32_t first = uint32_t(pc[13]) | uint32_t(pc[14]) << 8 | uint32_t(pc[15]) << 16;
        reach(size_t(target), depth, at);
        for (int64_t v = low; v <= high && result.ok; ++v) {
          size_t index = first + size_t(v - low);
          if (index >= aResumeOffsets.size()) {
            fail(at, "case without a resume offset");
            break;
          }
          reach(aResumeOffsets[index], depth, at);
        }
      }
      if (OpNeverFallsThrough(op)) break;
      at += CodeSpec(op).length;
      if (at >= aLength) {
        fail(at, "code runs off its end");
        break;
      }
    }
  }
  return result;
}

// The side tables against the code: every resume offset is a JumpTarget or an AfterYield, the
// AfterYield right after the yield, await or initial yield whose index names it; try notes lie
// inside the script on instruction boundaries and nest. Empty when all is well.
inline std::string CheckTables(const ImmutableScriptData& aData) {
  const uint8_t* code = aData.code.Begin();
  size_t length = aData.code.Length();
  std::map<size_t, JSOp> ops;
  for (size_t off = 0; off < length;) {
    if (code[off] >= JSOP_LIMIT) return "not an opcode at " + std::to_string(off);
    ops[off] = JSOp(code[off]);
    off += CodeSpec(JSOp(code[off])).length;
  }
  for (size_t i = 0; i < aData.resumeOffsets.Length(); ++i) {
    uint32_t target = aData.resumeOffsets[i];
    auto it = ops.find(target);
    if (it == ops.end() || (it->second != JSOp::JumpTarget && it->second != JSOp::AfterYield)) {
      return "resume index " + std::to_string(i) + " names " + std::to_string(target) +
             ", not a jump target or an after-yield";
    }
  }
  for (const auto& [off, op] : ops) {
    if (op != JSOp::InitialYield && op != JSOp::Yield && op != JSOp::Await) continue;
    uint32_t index = GET_UINT24(code + off);
    size_t after = off + CodeSpec(op).length;
    if (index >= aData.resumeOffsets.Length() || aData.resumeOffsets[index] != after ||
        ops[after] != JSOp::AfterYield) {
      return std::string("JSOp::") + CodeName(op) + " at " + std::to_string(off) +
             " does not resume at the after-yield that follows it";
    }
  }
  std::vector<TryNote> notes(aData.tryNotes.begin(), aData.tryNotes.end());
  for (const TryNote& n : notes) {
    uint64_t end = uint64_t(n.start) + n.length;
    if (end > length || !ops.count(n.start) || (end < length && !ops.count(size_t(end)))) {
      return "try note kind " + std::to_string(n.kind) + " at " + std::to_string(n.start) +
             " does not lie on the code";
    }
  }
  for (size_t i = 0; i < notes.size(); ++i) {
    for (size_t j = i + 1; j < notes.size(); ++j) {
      uint64_t a0 = notes[i].start, a1 = a0 + notes[i].length;
      uint64_t b0 = notes[j].start, b1 = b0 + notes[j].length;
      bool disjoint = a1 <= b0 || b1 <= a0;
      bool nested = (a0 <= b0 && b1 <= a1) || (b0 <= a0 && a1 <= b1);
      if (!disjoint && !nested) {
        return "try notes at " + std::to_string(a0) + " and " + std::to_string(b0) +
               " overlap without nesting";
      }
    }
  }
  return "";
}

// Both checks over one compiled script; the emitter's recorded depth covers every reachable
// path (code after a jump that nothing reaches may add to it).
inline std::string CheckScript(const ImmutableScriptData& aData) {
  std::vector<uint32_t> resume(aData.resumeOffsets.begin(), aData.resumeOffsets.end());
  std::vector<TryNote> notes(aData.tryNotes.begin(), aData.tryNotes.end());
  StackCheck check = CheckStack(aData.code.Begin(), aData.code.Length(), resume, notes);
  if (!check.ok) return check.problem;
  if (check.maxDepth > aData.MaxStackDepth()) {
    return "depth " + std::to_string(check.maxDepth) + ", emitter " +
           std::to_string(aData.MaxStackDepth());
  }
  return CheckTables(aData);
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
