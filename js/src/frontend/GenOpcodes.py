#!/usr/bin/env python3
"""Turns the instruction-set table into the opcode enumeration, the name table and the
instruction-description table that the emitter, the disassembler, the interpreter and the
compiled tiers read.

usage: GenOpcodes.py Opcodes.tsv HEADER.h

Opcodes.tsv rows: opcode, name, length, uses (or v for a count taken from the operand), defs,
operand kind, flags (space-separated names, or -). The opcodes run 0 to 241 without gaps; every
length must be the fixed length of the row's operand kind.
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "gen"))
import genutil  # noqa: E402

OPCODE_COUNT = 242
IDENTIFIER = re.compile(r"^[A-Z][A-Za-z0-9]*$")

# name, number, length of an instruction with this operand kind
OPERAND_KINDS = [
    ("none", 1), ("u8", 2), ("u16", 3), ("u24", 4), ("u32", 5), ("i8", 2), ("i32", 5),
    ("jump", 5), ("tableswitch", 16), ("envcoord", 6), ("argc", 3), ("arg", 3), ("local", 4),
    ("resume", 4), ("double", 9), ("gcthing", 5), ("atom", 5), ("object", 5), ("regexp", 5),
    ("scope", 5), ("bigint", 5), ("ic", 5), ("loophead", 6), ("u8u8", 3), ("debugcoord", 6),
    ("shape", 5), ("string", 5),
]
FLAGS = [
    ("set", 0x0010000), ("init", 0x0020000), ("sloppy", 0x0040000), ("strict", 0x0080000),
    ("invoke", 0x0100000), ("construct", 0x0200000), ("spread", 0x0400000),
    ("gname", 0x0800000), ("ic", 0x1000000), ("env", 0x2000000),
]
# Opcodes whose use count comes from the operand.
VARIABLE_USES = {"Call", "CallContent", "CallIter", "CallContentIter", "CallIgnoresRv", "Eval",
                 "StrictEval", "New", "NewContent", "SuperCall", "PopN"}


def cxx_kind(name):
    return "".join(part.capitalize() for part in name.split("_"))


def parse(path):
    rows = genutil.read_tsv(path, 7)
    kinds = {name: (number, length) for number, (name, length) in enumerate(OPERAND_KINDS)}
    flags = dict(FLAGS)
    names = genutil.UniqueIndex("opcode name")
    ops = []
    for row in rows:
        number = genutil.parse_int(row, 0, "opcode", 8)
        if number != len(ops):
            raise row.error(f"opcode {number} out of order (expected {len(ops)})")
        name = row[1]
        if not IDENTIFIER.match(name):
            raise row.error(f"opcode name '{name}' is not an identifier")
        names.add(name, row)
        length = genutil.parse_int(row, 2, "length", 8)
        if row[3] == "v":
            if name not in VARIABLE_USES:
                raise row.error(f"{name} cannot have a variable use count")
            uses = -1
        else:
            uses = genutil.parse_int(row, 3, "uses", 7)
            if name in VARIABLE_USES:
                raise row.error(f"{name} takes its use count from its operand (v)")
        defs = genutil.parse_int(row, 4, "defs", 7)
        if row[5] not in kinds:
            raise row.error(f"unknown operand kind '{row[5]}'")
        kind, kind_length = kinds[row[5]]
        if length != kind_length:
            raise row.error(f"length {length} differs from the {row[5]} operand's {kind_length}")
        bits = 0
        if row[6] != "-":
            for flag in row[6].split(" "):
                if flag not in flags:
                    raise row.error(f"unknown flag '{flag}'")
                if bits & flags[flag]:
                    raise row.error(f"flag '{flag}' given twice")
                bits |= flags[flag]
        ops.append((name, length, uses, defs, kind | bits))
    if len(ops) != OPCODE_COUNT:
        raise genutil.GenError(path, 0, f"expected {OPCODE_COUNT} opcodes, found {len(ops)}")
    return ops


def header(source, ops):
    out = [genutil.banner(source, __file__)]
    out.append("#ifndef JS_SRC_FRONTEND_BYTECODEOPCODES_H_\n#define JS_SRC_FRONTEND_BYTECODEOPCODES_H_\n\n")
    out.append("#include <stdint.h>\n\nnamespace js {\n\n")
    out.append("// X(name, number, length, uses, defs, format)\n#define JS_FOR_EACH_OPCODE(X) \\\n")
    for number, (name, length, uses, defs, fmt) in enumerate(ops):
        tail = " \\" if number + 1 < len(ops) else ""
        out.append(f"  X({name}, {number}, {length}, {uses}, {defs}, 0x{fmt:08X}){tail}\n")
    out.append("\nenum class JSOp : uint8_t {\n")
    for number, (name, *_rest) in enumerate(ops):
        out.append(f"  {name} = {number},\n")
    out.append("};\n\n")
    out.append(f"constexpr unsigned JSOP_LIMIT = {len(ops)};\n\n")
    out.append("// Operand kinds: the low byte of an instruction's format word.\nenum class JOF : uint8_t {\n")
    for number, (name, _length) in enumerate(OPERAND_KINDS):
        out.append(f"  {cxx_kind(name)} = {number},\n")
    out.append("};\n")
    out.append(f"constexpr unsigned kOperandKindCount = {len(OPERAND_KINDS)};\n")
    out.append("// The fixed instruction length of each operand kind.\n")
    out.append("inline constexpr uint8_t kOperandKindLength[kOperandKindCount] = {")
    out.append(", ".join(str(length) for _name, length in OPERAND_KINDS))
    out.append("};\ninline constexpr const char* kOperandKindName[kOperandKindCount] = {")
    out.append(", ".join(f'"{name}"' for name, _length in OPERAND_KINDS))
    out.append("};\n\n// Format flags (bits 16-25 of the format word).\n")
    for name, bit in FLAGS:
        out.append(f"constexpr uint32_t JOF_{name.upper()} = 0x{bit:07X};\n")
    out.append("constexpr uint32_t JOF_KIND_MASK = 0xFF;\n\n")
    out.append("struct JSCodeSpec {\n  uint8_t length;\n  int8_t uses;  // -1: from the operand\n"
               "  int8_t defs;\n  uint32_t format;\n};\n\n")
    out.append("inline constexpr JSCodeSpec CodeSpecTable[JSOP_LIMIT] = {\n")
    for name, length, uses, defs, fmt in ops:
        out.append(f"    {{{length}, {uses}, {defs}, 0x{fmt:08X}}},  // {name}\n")
    out.append("};\n\ninline constexpr const char* CodeNameTable[JSOP_LIMIT] = {\n")
    for name, *_rest in ops:
        out.append(f'    "{name}",\n')
    out.append("};\n\n}  // namespace js\n\n#endif  // JS_SRC_FRONTEND_BYTECODEOPCODES_H_\n")
    return "".join(out)


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    ops = parse(argv[0])
    genutil.write_if_changed(argv[1], header(argv[0], ops))
    return 0


if __name__ == "__main__":
    genutil.run(main)
