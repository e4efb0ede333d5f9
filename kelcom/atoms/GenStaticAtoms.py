#!/usr/bin/env python3
"""Turns the static-atom table into the bqQzAtoms declarations and their constant data.

usage: GenStaticAtoms.py StaticAtoms.tsv HEADER.h DATA.cpp

Each row is `identifier<TAB>"text"`. The texts are laid out as one block of zero-terminated
UTF-16 strings followed by the array of 12-byte static atoms, each with its length, precomputed
hash, ASCII-lowercase flag and the byte distance back to its text.
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "gen"))
import genutil  # noqa: E402

IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
CPP_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export extern
false float for friend goto if inline int long mutable namespace new noexcept not not_eq nullptr
operator or or_eq private protected public register reinterpret_cast requires return short signed
sizeof static static_assert static_cast struct switch template this thread_local throw true try
typedef typeid typename union unsigned using virtual void volatile wchar_t while xor xor_eq
""".split())

# Rows whose place in the table the engine relies on.
FIXED_HEAD = ["[System Principal]", ""] + [str(digit) for digit in range(10)]
FIXED_TAIL = ["feconvolvematrix", "femorphology"]
MAX_LENGTH = 0x3FFFFFFF


def utf16_units(text):
    data = text.encode("utf-16-le")
    return [int.from_bytes(data[i:i + 2], "little") for i in range(0, len(data), 2)]


def atom_hash(units):
    """The atom hash: h = (rotl(h, 5) ^ c) * 0x9E3779B9 over the UTF-16 units, modulo 2^32."""
    h = 0
    for unit in units:
        h = ((((h << 5) | (h >> 27)) & 0xFFFFFFFF) ^ unit) * 0x9E3779B9 & 0xFFFFFFFF
    return h


def is_ascii_lowercase(text):
    return not any("A" <= c <= "Z" for c in text)


def parse(source):
    rows = genutil.read_tsv(source, 2)
    identifiers = genutil.UniqueIndex("identifier")
    texts = genutil.UniqueIndex("atom text")
    atoms = []
    for row in rows:
        name, quoted = row[0], row[1]
        if not IDENTIFIER.match(name) or name in CPP_KEYWORDS:
            raise row.error(f"'{name}' is not a usable C++ identifier")
        if len(quoted) < 2 or quoted[0] != '"' or quoted[-1] != '"' or '"' in quoted[1:-1]:
            raise row.error(f"the text {quoted} must be written between one pair of double quotes")
        text = quoted[1:-1]
        if any(ord(c) < 0x20 for c in text):
            raise row.error("the text holds a control character")
        identifiers.add(name, row)
        texts.add(text, row, f'"{text}"')
        units = utf16_units(text)
        if len(units) > MAX_LENGTH:
            raise row.error("the text is too long for an atom")
        atoms.append((row, name, text, units))
    if len(atoms) < len(FIXED_HEAD) + len(FIXED_TAIL):
        raise genutil.GenError(source, 0, "the table is shorter than its fixed rows")
    fixed = list(zip(range(len(FIXED_HEAD)), FIXED_HEAD))
    fixed += [(len(atoms) - len(FIXED_TAIL) + i, t) for i, t in enumerate(FIXED_TAIL)]
    for index, expected in fixed:
        row, _, text, _ = atoms[index]
        if text != expected:
            raise row.error(f'row {index} must be "{expected}", found "{text}"')
    return atoms


def cpp_u16_literal(units):
    out = []
    for unit in units:
        if 0x20 <= unit < 0x7F and chr(unit) not in '"\\?':
            out.append(chr(unit))
        else:
            out.append(f"\\x{unit:04X}\"u\"")
    return 'u"' + "".join(out) + '"'


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    source, header_path, data_path = argv
    atoms = parse(source)
    count = len(atoms)
    banner = genutil.banner(source, __file__)

    h = [banner,
         "// The static atoms: the table of their texts and atoms, and bqQzAtoms naming each one.\n",
         "#ifndef KELCOM_ATOMS_BQQZATOMS_H_\n#define KELCOM_ATOMS_BQQZATOMS_H_\n\n",
         '#include <stdint.h>\n\n#include "kelcom/atoms/InternedAtom.h"\n\n',
         "namespace halvane::detail {\n\n",
         f"constexpr uint32_t kStaticAtomCount = {count};\n\n",
         "// The texts, then the atoms; each atom finds its text by a fixed byte offset back.\n",
         "struct bqQzAtomsTable {\n"]
    for _, name, _, units in atoms:
        h.append(f"  char16_t m_{name}_string[{len(units) + 1}];\n")
    h.append("  InternedStaticAtom mAtoms[kStaticAtomCount];\n};\n\n")
    # The string offsets below assume this exact layout: packed texts, then the atoms.
    h.append(f"static_assert(sizeof(bqQzAtomsTable) == {(sum((len(u) + 1) * 2 for _, _, _, u in atoms) + 3 & ~3) + 12 * count},\n"
             "              \"the texts are packed and the atoms follow them directly\");\n\n")
    h.append("extern const bqQzAtomsTable gQzAtomsTable;\n\n}  // namespace halvane::detail\n\n")
    h.append("class bqQzAtoms {\n public:\n")
    h.append("  static constexpr uint32_t kCount = halvane::detail::kStaticAtomCount;\n")
    h.append("  // Every static atom, in table order.\n")
    h.append("  static const InternedStaticAtom* Array() { return halvane::detail::gQzAtomsTable.mAtoms; }\n\n")
    for index, (_, name, _, _) in enumerate(atoms):
        h.append(f"  static constexpr InternedStaticAtom* {name} =\n"
                 f"      const_cast<InternedStaticAtom*>(&halvane::detail::gQzAtomsTable.mAtoms[{index}]);\n")
    h.append("};\n\n#endif  // KELCOM_ATOMS_BQQZATOMS_H_\n")

    c = [banner, '#include "kelcom/atoms/bqQzAtoms.h"\n\n',
         "namespace halvane::detail {\n\n",
         "const bqQzAtomsTable gQzAtomsTable = {\n"]
    for _, name, _, units in atoms:
        c.append(f"    {cpp_u16_literal(units)},\n")
    # The texts are packed char16_t arrays; the atoms follow at the next multiple of 4 bytes.
    text_offsets = []
    position = 0
    for _, _, _, units in atoms:
        text_offsets.append(position)
        position += (len(units) + 1) * 2
    atoms_start = (position + 3) & ~3
    c.append("    {\n")
    for index, (_, name, text, units) in enumerate(atoms):
        lower = "true" if is_ascii_lowercase(text) else "false"
        distance = atoms_start + index * 12 - text_offsets[index]
        c.append(f"        InternedStaticAtom({len(units)}, 0x{atom_hash(units):08X}u, {lower}, {distance}),"
                 f"  // {name}\n")
    c.append("    },\n};\n\n}  // namespace halvane::detail\n")

    genutil.write_if_changed(header_path, "".join(h))
    genutil.write_if_changed(data_path, "".join(c))
    return 0


if __name__ == "__main__":
    genutil.run(main)
