#include "js/src/frontend/BytecodeDisassembler.h"

#include <stdarg.h>
#include <stdio.h>

#include "js/src/frontend/BytecodeUtil.h"

namespace js::frontend {

namespace {

bool Put(EngineVector<char, 256>* aOut, const char* aFormat, ...) {
  char buffer[128];
  va_list args;
  va_start(args, aFormat);
  int n = vsnprintf(buffer, sizeof buffer, aFormat, args);
  va_end(args);
  if (n < 0) return false;
  return aOut->Append(buffer, size_t(n) < sizeof buffer ? size_t(n) : sizeof buffer - 1);
}

bool PutAtom(EngineVector<char, 256>* aOut, const ParserAtomTable& aAtoms, ParserAtomRef aAtom) {
  EngineVector<char16_t, 32> text;
  if (!aAtoms.AppendText(aAtom, &text)) return Put(aOut, "<atom 0x%08x>", aAtom);
  if (!aOut->Append('"')) return false;
  for (char16_t c : text) {
    bool ok = c == '"' || c == '\\' ? Put(aOut, "\\%c", char(c))
              : c >= 0x20 && c < 0x7F ? aOut->Append(char(c))
                                      : Put(aOut, "\\u%04X", unsigned(c));
    if (!ok) return false;
  }
  return aOut->Append('"');
}

const char* const kTypeofNames[] = {"undefined", "object",  "function", "string",
                                    "number",    "boolean", "symbol",   "bigint"};

bool PutThing(EngineVector<char, 256>* aOut, const ScriptThingRef* aThings, size_t aCount,
              uint32_t aIndex, const ParserAtomTable& aAtoms) {
  if (aIndex >= aCount) return Put(aOut, "<thing %u out of range>", aIndex);
  ScriptThingRef ref = aThings[aIndex];
  uint32_t index = ref & kThingIndexMask;
  switch (ThingKind(ref)) {
    case 1:
    case 2:
      return PutAtom(aOut, aAtoms, ref);
    case 3:
      return Put(aOut, "bigint %u", index);
    case 4:
      return Put(aOut, "object %u", index);
    case 5:
      return Put(aOut, "regexp %u", index);
    case 6:
      return Put(aOut, "scope %u", index);
    case 7:
      return Put(aOut, "function %u", index);
    case 8:
      return Put(aOut, "empty global scope");
    default:
      return Put(aOut, "null");
  }
}

}  // namespace

bool DisassembleCode(const uint8_t* aCode, size_t aLength, const ScriptThingRef* aThings,
                     size_t aThingCount, const ParserAtomTable& aAtoms,
                     EngineVector<char, 256>* aOut) {
  for (size_t off = 0; off < aLength;) {
    const uint8_t* pc = aCode + off;
    JSOp op = OpAt(pc);
    const JSCodeSpec& spec = CodeSpec(op);
    if (off + spec.length > aLength) return false;
    if (!Put(aOut, "%05u: JSOp::%s", unsigned(off), CodeName(op))) return false;
    bool ok = true;
    switch (OperandKind(op)) {
      case JOF::None:
        break;
      case JOF::U8:
        if (op == JSOp::TypeofEq) {
          uint8_t v = GET_UINT8(pc);
          ok = Put(aOut, " %s%s", (v & kTypeofEqNotEqual) ? "!= " : "",
                   (v & 0x0F) < 8 ? kTypeofNames[v & 0x0F] : "?");
        } else {
          ok = Put(aOut, " %u", unsigned(GET_UINT8(pc)));
        }
        break;
      case JOF::U16:
        if (op == JSOp::StrictConstantEq || op == JSOp::StrictConstantNe) {
          uint16_t v = GET_UINT16(pc);
          switch (ConstantCompareType(v >> 8)) {
            case ConstantCompareType::Number:
              ok = Put(aOut, " number %d", int(int8_t(v & 0xFF)));
              break;
            case ConstantCompareType::Boolean:
              ok = Put(aOut, " boolean %s", (v & 0xFF) ? "true" : "false");
              break;
            case ConstantCompareType::Undefined:
              ok = Put(aOut, " undefined");
              break;
            case ConstantCompareType::Null:
              ok = Put(aOut, " null");
              break;
            default:
              HLV_CRASH("Unknown constant compare operand type");
          }
        } else {
          ok = Put(aOut, " %u", unsigned(GET_UINT16(pc)));
        }
        break;
      case JOF::U24:
        ok = Put(aOut, " %u", GET_UINT24(pc));
        break;
      case JOF::U32:
        ok = Put(aOut, " %u", GET_UINT32(pc));
        break;
      case JOF::I8:
        ok = Put(aOut, " %d", int(GET_INT8(pc)));
        break;
      case JOF::I32:
        ok = Put(aOut, " %d", GET_INT32(pc));
        break;
      case JOF::Jump:
        ok = Put(aOut, " -> %05lld", (long long)(int64_t(off) + GET_JUMP_OFFSET(pc)));
        break;
      case JOF::Tableswitch:
        ok = Put(aOut, " default -> %05lld low %d high %d resume %u",
                 (long long)(int64_t(off) + GET_INT32(pc)), int32_t(GET_UINT32_AT(pc + 5)),
                 int32_t(GET_UINT32_AT(pc + 9)), GET_UINT24(pc + 12));
        break;
      case JOF::Envcoord:
      case JOF::Debugcoord:
        ok = Put(aOut, " hops %u slot %u", unsigned(GET_ENVCOORD_HOPS(pc)), GET_ENVCOORD_SLOT(pc));
        break;
      case JOF::Argc:
        ok = Put(aOut, " argc %u", unsigned(GET_ARGC(pc)));
        break;
      case JOF::Arg:
        ok = Put(aOut, " arg %u", unsigned(GET_UINT16(pc)));
        break;
      case JOF::Local:
        ok = Put(aOut, " local %u", GET_UINT24(pc));
        break;
      case JOF::Resume:
        ok = Put(aOut, " resume %u", GET_UINT24(pc));
        break;
      case JOF::Double:
        ok = Put(aOut, " %.17g", GET_DOUBLE(pc));
        break;
      case JOF::Ic:
        ok = Put(aOut, " ic %u", GET_UINT32(pc));
        break;
      case JOF::Loophead:
        ok = Put(aOut, " ic %u depth %u", GET_UINT32(pc), unsigned(pc[5]));
        break;
      case JOF::U8u8:
        ok = Put(aOut, " %u %u", unsigned(pc[1]), unsigned(pc[2]));
        break;
      default:
        ok = aOut->Append(' ') && PutThing(aOut, aThings, aThingCount, GET_UINT32(pc), aAtoms);
        break;
    }
    if (!ok || !aOut->Append('\n')) return false;
    off += spec.length;
  }
  return true;
}

bool DisassembleStencil(const GrowableCompilationStencil& aStencil, const ParserAtomTable& aAtoms,
                        EngineVector<char, 256>* aOut) {
  for (size_t i = 0; i < aStencil.scripts.Length(); ++i) {
    const StencilScript& script = aStencil.scripts[i];
    SharedImmutableScriptData* shared = aStencil.sharedData.Get(uint32_t(i));
    if (!Put(aOut, "script %u", unsigned(i))) return false;
    if (script.functionName != kNullAtom &&
        (!aOut->Append(' ') || !PutAtom(aOut, aAtoms, script.functionName))) {
      return false;
    }
    if (!shared) {
      if (!Put(aOut, " (lazy)\n")) return false;
      continue;
    }
    const ImmutableScriptData& data = *shared->data;
    if (!Put(aOut, " (nfixed %u, depth %u)\n", data.nfixed, data.MaxStackDepth())) return false;
    if (!DisassembleCode(data.code.Begin(), data.code.Length(),
                         aStencil.gcThings.Begin() + script.gcThingsStart, script.gcThingsLength,
                         aAtoms, aOut)) {
      return false;
    }
    for (const ScopeNote& note : data.scopeNotes) {
      if (!Put(aOut, "  scope note: thing %u, %05u length %u", note.index, note.start,
               note.length) ||
          (note.parent != ScopeNote::kNoParent && !Put(aOut, ", parent %u", note.parent)) ||
          !aOut->Append('\n')) {
        return false;
      }
    }
    if (!data.resumeOffsets.Empty()) {
      if (!Put(aOut, "  resume offsets:")) return false;
      for (uint32_t offset : data.resumeOffsets) {
        if (!Put(aOut, " %05u", offset)) return false;
      }
      if (!aOut->Append('\n')) return false;
    }
    for (const TryNote& note : data.tryNotes) {
      if (!Put(aOut, "  try note: kind %u, depth %u, %05u length %u\n", unsigned(note.kind),
               note.stackDepth, note.start, note.length)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace js::frontend
