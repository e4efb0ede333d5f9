"""Generates the character tables of the case and transform helpers from the Unicode Character
Database files that the unicode-data package installs:

  UnicodeData.txt  -> the base-letter table, the combining-diacritic set, the full-width pairs
  SpecialCasing.txt -> the unconditional multi-character lower, upper and title mappings

usage: GenUnicharTables.py <UnicodeData.txt> <SpecialCasing.txt> <output .cpp>
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "gen"))
import genutil  # noqa: E402

# Letters whose base has no decomposition in the database: the stroke and bar forms and the
# inverted punctuation that search folds onto their plain forms.
EXTRA_BASES = {
    0x00A1: 0x21, 0x00BF: 0x3F, 0x00D0: 0x44, 0x00D8: 0x4F, 0x00F0: 0x64, 0x00F8: 0x6F,
    0x0110: 0x44, 0x0111: 0x64, 0x0126: 0x48, 0x0127: 0x68, 0x0131: 0x69, 0x0141: 0x4C,
    0x0142: 0x6C, 0x0166: 0x54, 0x0167: 0x74, 0x0180: 0x62, 0x0197: 0x49, 0x01B5: 0x5A,
    0x01B6: 0x7A, 0x01E4: 0x47, 0x01E5: 0x67, 0x023A: 0x41, 0x023B: 0x43, 0x023C: 0x63,
    0x023D: 0x4C, 0x023E: 0x54, 0x0246: 0x45, 0x0247: 0x65, 0x0248: 0x4A, 0x0249: 0x6A,
    0x024C: 0x52, 0x024D: 0x72, 0x024E: 0x59, 0x024F: 0x79,
}


def read_unicode_data(path):
    rows = {}
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
    except OSError as e:
        raise genutil.GenError(path, 0, f"cannot read: {e.strerror}")
    for number, line in enumerate(lines, start=1):
        if not line:
            continue
        fields = line.split(";")
        if len(fields) != 15:
            raise genutil.GenError(path, number, f"expected 15 fields, found {len(fields)}")
        rows[int(fields[0], 16)] = (fields[2], int(fields[3]), fields[5], number)
    return rows


def canonical_first(data, cp):
    """The first character of the full canonical decomposition of cp."""
    seen = 0
    while cp in data and data[cp][2] and not data[cp][2].startswith("<") and seen < 8:
        cp = int(data[cp][2].split()[0], 16)
        seen += 1
    return cp


def base_letter_tables(data):
    mapping = {}
    for cp in range(0x80, 0x11100):
        if cp not in data:
            continue
        decomposition = data[cp][2]
        base = cp
        if decomposition and not decomposition.startswith("<"):
            base = canonical_first(data, cp)
        elif decomposition.startswith("<wide>") or decomposition.startswith("<narrow>"):
            parts = decomposition.split()
            if len(parts) == 2:
                base = canonical_first(data, int(parts[1], 16))
        if cp in EXTRA_BASES:
            base = EXTRA_BASES[cp]
        # Only plain-plane results fit the 16-bit values; the plane-1 block keeps its plane.
        if base != cp and (base >> 16) == (cp >> 16) and base <= 0xFFFF | (cp & 0x10000):
            mapping[cp] = base
    index = [255] * 0x111
    blocks = []
    values = []
    for high in range(0x111):
        lows = [cp & 0xFF for cp in mapping if cp >> 8 == high]
        if not lows:
            continue
        first, last = min(lows), max(lows)
        if len(blocks) >= 255:
            raise genutil.GenError("UnicodeData.txt", 0, "too many base-letter blocks")
        index[high] = len(blocks)
        blocks.append((first, last, len(values)))
        for low in range(first, last + 1):
            cp = (high << 8) | low
            values.append(mapping.get(cp, cp) & 0xFFFF)
    return index, blocks, values


def diacritic_tables(data):
    points = [cp for cp, (gc, ccc, _, _) in data.items()
              if cp < 0x1EA00 and gc == "Mn" and ccc != 0]
    index = [0xFFFF] * 490
    bitmaps = []
    for high in range(490):
        members = [cp for cp in points if cp >> 8 == high]
        if not members:
            continue
        bitmap = [0] * 32
        for cp in members:
            low = cp & 0xFF
            bitmap[low // 8] |= 1 << (low % 8)
        index[high] = len(bitmaps)
        bitmaps.append(bitmap)
    return index, bitmaps


def full_width_pairs(data):
    pairs = {}
    for cp, (_, _, decomposition, _) in data.items():
        parts = decomposition.split()
        if len(parts) == 2 and parts[0] in ("<wide>", "<narrow>") and cp <= 0xFFFF:
            target = int(parts[1], 16)
            if parts[0] == "<wide>":
                pairs[target] = cp  # narrow form -> its wide form
            else:
                pairs[cp] = target  # half-width form -> its full-width form
    return pairs


def two_level(pairs):
    index = [0] * 1024
    blocks = [[0] * 64]  # block 0: nothing mapped
    for high in range(1024):
        entries = {cp & 63: v for cp, v in pairs.items() if cp >> 6 == high}
        if not entries:
            continue
        block = [entries.get(low, 0) for low in range(64)]
        index[high] = len(blocks)
        blocks.append(block)
    if len(blocks) > 256:
        raise genutil.GenError("UnicodeData.txt", 0, "too many full-width blocks")
    return index, blocks


def special_casing(path):
    lower, title, upper = [], [], []
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
    except OSError as e:
        raise genutil.GenError(path, 0, f"cannot read: {e.strerror}")
    for number, line in enumerate(lines, start=1):
        body = line.split("#", 1)[0].strip()
        if not body:
            continue
        fields = [f.strip() for f in body.split(";")]
        if len(fields) < 4:
            raise genutil.GenError(path, number, "expected at least 4 fields")
        if len(fields) > 4 and fields[4]:
            continue  # conditional mapping
        cp = int(fields[0], 16)
        for table, field in ((lower, fields[1]), (title, fields[2]), (upper, fields[3])):
            units = [int(u, 16) for u in field.split()]
            if len(units) > 1:
                if cp > 0xFFFF or len(units) > 3 or any(u > 0xFFFF for u in units):
                    raise genutil.GenError(path, number, "mapping does not fit three BMP units")
                table.append((cp, units + [0] * (3 - len(units))))
    return sorted(lower), sorted(upper), sorted(title)


def rows(values, per_line, fmt):
    out = []
    for i in range(0, len(values), per_line):
        out.append("    " + ", ".join(fmt(v) for v in values[i:i + per_line]) + ",")
    return "\n".join(out)


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    data_path, casing_path, output = argv
    data = read_unicode_data(data_path)
    base_index, base_blocks, base_values = base_letter_tables(data)
    dia_index, dia_bitmaps = diacritic_tables(data)
    fw_index, fw_blocks = two_level(full_width_pairs(data))
    inverse = {v: k for k, v in full_width_pairs(data).items()}
    from_index, from_blocks = two_level(inverse)
    lower, upper, title = special_casing(casing_path)

    def casing(name, table):
        body = "\n".join(f"    {{0x{cp:04X}, {{0x{u[0]:04X}, 0x{u[1]:04X}, 0x{u[2]:04X}}}}},"
                         for cp, u in table)
        return (f"const SpecialCasingEntry k{name}[] = {{\n{body}\n}};\n"
                f"const size_t k{name}Count = {len(table)};\n")

    hexb = lambda v: f"0x{v:02X}"  # noqa: E731
    hexw = lambda v: f"0x{v:04X}"  # noqa: E731
    text = genutil.banner(data_path, __file__)
    text += '#include "intl/unicharutil/UnicharTables.h"\n\n'
    text += "namespace halvane::unicode::tables {\n\n"
    text += f"const uint8_t kBaseLetterIndex[{len(base_index)}] = {{\n{rows(base_index, 16, str)}\n}};\n"
    text += "const BaseLetterBlock kBaseLetterBlocks[] = {\n"
    text += "\n".join(f"    {{0x{a:02X}, 0x{b:02X}, {o}}}," for a, b, o in base_blocks) + "\n};\n"
    text += f"const size_t kBaseLetterBlockCount = {len(base_blocks)};\n"
    text += f"const uint16_t kBaseLetterValues[] = {{\n{rows(base_values, 12, hexw)}\n}};\n"
    text += f"const size_t kBaseLetterValueCount = {len(base_values)};\n\n"
    text += f"const uint16_t kDiacriticIndex[{len(dia_index)}] = {{\n{rows(dia_index, 12, hexw)}\n}};\n"
    flat = [b for bitmap in dia_bitmaps for b in bitmap]
    text += f"const uint8_t kDiacriticBitmaps[][32] = {{\n"
    for bitmap in dia_bitmaps:
        text += "    {" + ", ".join(hexb(b) for b in bitmap) + "},\n"
    text += "};\n\n"
    for name, index, blocks in (("ToFullWidth", fw_index, fw_blocks),
                                ("FromFullWidth", from_index, from_blocks)):
        text += f"const uint8_t k{name}Index[1024] = {{\n{rows(index, 16, str)}\n}};\n"
        text += f"const uint16_t k{name}Blocks[][64] = {{\n"
        for block in blocks:
            text += "    {" + ", ".join(hexw(v) for v in block) + "},\n"
        text += "};\n"
    text += "\n" + casing("SpecialLower", lower) + casing("SpecialUpper", upper)
    text += casing("SpecialTitle", title)
    text += "\n}  // namespace halvane::unicode::tables\n"
    del flat
    genutil.write_if_changed(output, text)
    return 0


if __name__ == "__main__":
    genutil.run(main)
