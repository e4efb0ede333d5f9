#!/usr/bin/env python3
"""Turns the Encoding Standard's data files into the converters' tables.

usage: GenEncodingTables.py DATA_DIR HEADER.h DATA.cpp

DATA_DIR holds encodings.json (every encoding with its labels), the index-*.txt files (pointer,
code point per line) and indexes.json (the same indexes in one file). Every index is checked for
pointers outside what its byte structure can address, repeated pointers, code points that do not
fit the table, and against indexes.json entry by entry, so that a damaged or truncated copy fails
the build. The encoders' reverse tables are built here by the standard's index-pointer rules.
"""

import json
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "gen"))
import genutil  # noqa: E402

# The encodings whose converters are written by hand, and which heading each belongs to. Every
# other encoding must be listed under the single-byte heading.
MULTI_BYTE = {
    "UTF-8": "The Encoding",
    "GBK": "Legacy multi-byte Chinese (simplified) encodings",
    "gb18030": "Legacy multi-byte Chinese (simplified) encodings",
    "Big5": "Legacy multi-byte Chinese (traditional) encodings",
    "EUC-JP": "Legacy multi-byte Japanese encodings",
    "ISO-2022-JP": "Legacy multi-byte Japanese encodings",
    "Shift_JIS": "Legacy multi-byte Japanese encodings",
    "EUC-KR": "Legacy multi-byte Korean encodings",
    "replacement": "Legacy miscellaneous encodings",
    "UTF-16BE": "Legacy miscellaneous encodings",
    "UTF-16LE": "Legacy miscellaneous encodings",
    "x-user-defined": "Legacy miscellaneous encodings",
}
SINGLE_BYTE_HEADING = "Legacy single-byte encodings"
# Single-byte encodings that share another's index.
SHARED_INDEX = {"ISO-8859-8-I": "iso-8859-8"}

# The multi-byte indexes: how many pointers the decoders' byte structure can address, and the
# largest code point the table type holds.
MULTI_BYTE_INDEXES = {
    "big5": (126 * 157, 0x10FFFF),
    "euc-kr": (126 * 190, 0xFFFF),
    "gb18030": (126 * 190, 0xFFFF),
    "jis0208": (60 * 188, 0xFFFF),
    "jis0212": (94 * 94, 0xFFFF),
    "iso-2022-jp-katakana": (63, 0xFFFF),
}
# The four-byte gb18030 pointers reach this far (0x84 0x31 0xA4 0x39 and the astral planes).
GB18030_RANGES_MAX_POINTER = 1237575

LABEL = re.compile(r"^[\x21-\x7e]+$")


def read_index(path, limit, max_code_point):
    """Reads one index-*.txt file into {pointer: code point}."""
    rows = []
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
    except OSError as e:
        raise genutil.GenError(path, 0, f"cannot read: {e.strerror}")
    entries = {}
    for number, line in enumerate(lines, start=1):
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split("\t")
        if len(fields) < 2:
            raise genutil.GenError(path, number, "expected a pointer and a code point")
        row = genutil.Row(path, number, [fields[0].strip(), fields[1].strip()])
        pointer = genutil.parse_int(row, 0, "pointer")
        code_point = genutil.parse_int(row, 1, "code point")
        if pointer >= limit:
            raise row.error(f"pointer {pointer} is beyond the index's {limit} pointers")
        if code_point > max_code_point or 0xD800 <= code_point <= 0xDFFF or code_point < 0x80:
            raise row.error(f"code point 0x{code_point:X} cannot be in this index")
        if pointer in entries:
            raise row.error(f"duplicate pointer {pointer}")
        entries[pointer] = code_point
        rows.append(row)
    if not entries:
        raise genutil.GenError(path, 0, "the index is empty")
    return entries


def check_against_json(path, name, entries, indexes):
    """The text index and indexes.json must agree pointer by pointer."""
    if name not in indexes:
        raise genutil.GenError(path, 0, f"indexes.json has no index '{name}'")
    listed = indexes[name]
    count = sum(1 for value in listed if value is not None)
    if count != len(entries):
        raise genutil.GenError(path, 0,
                               f"{len(entries)} entries, but indexes.json lists {count}")
    for pointer, code_point in entries.items():
        if pointer >= len(listed) or listed[pointer] != code_point:
            raise genutil.GenError(path, 0, f"pointer {pointer} disagrees with indexes.json")


def reverse(entries, rule="first", excluded=lambda pointer: False, last_for=()):
    """The (code point, pointer) pairs of an encoder, sorted by code point: the first pointer of
    each code point, or the last one for the code points in last_for."""
    chosen = {}
    for pointer in sorted(entries):
        if excluded(pointer):
            continue
        code_point = entries[pointer]
        if code_point in chosen and code_point not in last_for:
            continue
        chosen[code_point] = pointer
    return sorted(chosen.items())


def identifier(name):
    return re.sub(r"[^A-Za-z0-9]", "_", name).upper()


def array(type_name, name, values, per_line=12):
    out = [f"const {type_name} {name}[{len(values)}] = {{"]
    for start in range(0, len(values), per_line):
        out.append("    " + ", ".join(values[start:start + per_line]) + ",")
    out.append("};")
    return "\n".join(out) + "\n"


def reverse_array(name, pairs):
    return array("ReverseEntry", name, [f"{{0x{cp:X}, {pointer}}}" for cp, pointer in pairs], 6)


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    data_dir, header_path, data_path = argv
    generator = os.path.abspath(__file__)
    encodings_path = os.path.join(data_dir, "encodings.json")
    indexes_path = os.path.join(data_dir, "indexes.json")
    try:
        with open(encodings_path, encoding="utf-8") as f:
            headings = json.load(f)
        with open(indexes_path, encoding="utf-8") as f:
            indexes = json.load(f)
    except OSError as e:
        raise genutil.GenError(e.filename, 0, f"cannot read: {e.strerror}")
    except json.JSONDecodeError as e:
        raise genutil.GenError(encodings_path, e.lineno, f"not JSON: {e.msg}")

    encodings = []  # (name, index name or None)
    names = genutil.UniqueIndex("encoding")
    labels = {}
    for heading in headings:
        title = heading.get("heading", "")
        for encoding in heading.get("encodings", []):
            name = encoding["name"]
            here = genutil.Row(encodings_path, 0, [name])
            names.add(name, here)
            if name in MULTI_BYTE:
                if MULTI_BYTE[name] != title:
                    raise here.error(f"'{name}' is listed under '{title}'")
                encodings.append((name, None))
            elif title == SINGLE_BYTE_HEADING:
                encodings.append((name, SHARED_INDEX.get(name, name.lower())))
            else:
                raise here.error(f"no converter for '{name}' under '{title}'")
            for label in encoding["labels"]:
                if not LABEL.match(label) or label != label.lower():
                    raise here.error(f"label '{label}' of '{name}' is not lower-case ASCII")
                if label in labels:
                    raise here.error(f"label '{label}' names both '{labels[label]}' and '{name}'")
                labels[label] = name
    missing = [name for name in MULTI_BYTE if name not in names]
    if missing:
        raise genutil.GenError(encodings_path, 0, f"missing encodings: {', '.join(missing)}")
    position = {name: number for number, (name, _) in enumerate(encodings)}

    out = [genutil.banner(encodings_path, generator)]
    out.append('#include "intl/encoding/EncodingTables.h"\n\nnamespace halvane::encoding::tables {\n')
    out.append("const char* const kEncodingNames[kEncodingCount] = {\n")
    out.extend(f'    "{name}",\n' for name, _ in encodings)
    out.append("};\n\n")
    out.append(f"const LabelEntry kLabels[kLabelCount] = {{\n")
    out.extend(f'    {{"{label}", {position[labels[label]]}}},\n' for label in sorted(labels))
    out.append("};\n\n")

    single_byte = {}
    for name, index in encodings:
        if index is None or index in single_byte:
            continue
        path = os.path.join(data_dir, f"index-{index}.txt")
        entries = read_index(path, 128, 0xFFFF)
        check_against_json(path, index, entries, indexes)
        single_byte[index] = entries
        symbol = identifier(index)
        out.append(array("char16_t", f"kSingleByte_{symbol}",
                         [f"0x{entries.get(p, 0):04X}" for p in range(128)]))
        out.append(reverse_array(f"kSingleByteReverse_{symbol}", reverse(entries)))
    out.append("const char16_t* const kSingleByteIndex[kEncodingCount] = {\n")
    for name, index in encodings:
        out.append(f"    kSingleByte_{identifier(index)},\n" if index else "    nullptr,\n")
    out.append("};\n")
    out.append("const ReverseTable kSingleByteReverse[kEncodingCount] = {\n")
    for name, index in encodings:
        if index:
            symbol = f"kSingleByteReverse_{identifier(index)}"
            out.append(f"    {{{symbol}, sizeof({symbol}) / sizeof({symbol}[0])}},\n")
        else:
            out.append("    {nullptr, 0},\n")
    out.append("};\n\n")

    multi = {}
    for index, (limit, max_code_point) in MULTI_BYTE_INDEXES.items():
        path = os.path.join(data_dir, f"index-{index}.txt")
        entries = read_index(path, limit, max_code_point)
        check_against_json(path, index, entries, indexes)
        multi[index] = entries
        type_name = "uint32_t" if max_code_point > 0xFFFF else "char16_t"
        out.append(array(type_name, f"k{identifier(index)}",
                         [f"0x{entries.get(p, 0):04X}" for p in range(limit)]))

    # Big5 leaves the Hong Kong additions below lead 0xA1 to the decoder, and encodes six code
    # points that appear twice by their last pointer.
    big5_floor = (0xA1 - 0x81) * 157
    out.append(reverse_array("kBig5Reverse", reverse(
        multi["big5"], excluded=lambda p: p < big5_floor,
        last_for=(0x2550, 0x255E, 0x2561, 0x256A, 0x5341, 0x5345))))
    out.append(reverse_array("kJis0208Reverse", reverse(multi["jis0208"])))
    # Shift_JIS does not encode into the NEC-selected IBM extensions' second copy.
    out.append(reverse_array("kShiftJisReverse", reverse(
        multi["jis0208"], excluded=lambda p: 8272 <= p <= 8835)))
    out.append(reverse_array("kEucKrReverse", reverse(multi["euc-kr"])))
    out.append(reverse_array("kGb18030Reverse", reverse(multi["gb18030"])))
    for table in ("kBig5Reverse", "kJis0208Reverse", "kShiftJisReverse", "kEucKrReverse",
                  "kGb18030Reverse"):
        out.append(f"const size_t {table}Count = sizeof({table}) / sizeof({table}[0]);\n")

    ranges_path = os.path.join(data_dir, "index-gb18030-ranges.txt")
    ranges = read_index(ranges_path, GB18030_RANGES_MAX_POINTER + 1, 0x10FFFF)
    listed = indexes.get("gb18030-ranges", [])
    if sorted(ranges.items()) != sorted((p, c) for p, c in listed):
        raise genutil.GenError(ranges_path, 0, "disagrees with indexes.json")
    pairs = sorted(ranges.items())
    if [c for _, c in pairs] != sorted(c for _, c in pairs):
        raise genutil.GenError(ranges_path, 0, "code points do not rise with the pointers")
    out.append(array("uint32_t", "kGb18030RangesPointer", [str(p) for p, _ in pairs]))
    out.append(array("uint32_t", "kGb18030RangesCodePoint", [f"0x{c:X}" for _, c in pairs]))
    out.append("}  // namespace halvane::encoding::tables\n")

    header = [genutil.banner(encodings_path, generator)]
    header.append("""// The converters' constant tables: encoding names, labels, indexes and the encoders' reverse
// tables (sorted by code point). A zero entry in an index is a pointer without a code point.
#ifndef INTL_ENCODING_ENCODINGTABLES_H_
#define INTL_ENCODING_ENCODINGTABLES_H_

#include <stddef.h>
#include <stdint.h>

namespace halvane::encoding::tables {

// X(IDENTIFIER, "Name") for every encoding, in the standard's order.
#define HALVANE_ENCODING_LIST(X) \\
""")
    header.append(" \\\n".join(f'  X({identifier(name)}, "{name}")' for name, _ in encodings))
    header.append(f"""

inline constexpr size_t kEncodingCount = {len(encodings)};
inline constexpr size_t kLabelCount = {len(labels)};

struct LabelEntry {{
  const char* mLabel;
  uint8_t mEncoding;
}};
struct ReverseEntry {{
  uint32_t mCodePoint;
  uint16_t mPointer;
}};
struct ReverseTable {{
  const ReverseEntry* mEntries;
  size_t mCount;
}};

extern const char* const kEncodingNames[kEncodingCount];
// Sorted by label.
extern const LabelEntry kLabels[kLabelCount];
// Code points of the bytes 0x80 to 0xFF; null for encodings that are not single-byte.
extern const char16_t* const kSingleByteIndex[kEncodingCount];
extern const ReverseTable kSingleByteReverse[kEncodingCount];

""")
    for index, (limit, max_code_point) in MULTI_BYTE_INDEXES.items():
        type_name = "uint32_t" if max_code_point > 0xFFFF else "char16_t"
        header.append(f"inline constexpr size_t k{identifier(index)}Length = {limit};\n")
        header.append(f"extern const {type_name} k{identifier(index)}[{limit}];\n")
    for table in ("kBig5Reverse", "kJis0208Reverse", "kShiftJisReverse", "kEucKrReverse",
                  "kGb18030Reverse"):
        header.append(f"extern const ReverseEntry {table}[];\nextern const size_t {table}Count;\n")
    header.append(f"""inline constexpr size_t kGb18030RangesCount = {len(pairs)};
extern const uint32_t kGb18030RangesPointer[kGb18030RangesCount];
extern const uint32_t kGb18030RangesCodePoint[kGb18030RangesCount];

}}  // namespace halvane::encoding::tables

#endif  // INTL_ENCODING_ENCODINGTABLES_H_
""")
    genutil.write_if_changed(header_path, "".join(header))
    genutil.write_if_changed(data_path, "".join(out))
    return 0


if __name__ == "__main__":
    genutil.run(main)
