#!/usr/bin/env python3
"""Turns the collection-reason and abort-reason tables into the collector's enumerations and
name tables.

usage: GenGCReasons.py GCReasons.tsv GCAbortReasons.tsv HEADER.h

Both tables have rows of value and name, in ascending order. The reasons are fixed: 0 to 57 in
use and numbered without gaps, 90 to 98 "RESERVED1" to "RESERVED9", 99 "NO_REASON" and nothing
else; the abort reasons are 0 to 11 without gaps, 0 being "None".
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "gen"))
import genutil  # noqa: E402

USED_REASONS = 58
RESERVED_FIRST = 90
RESERVED_COUNT = 9
NO_REASON = 99
ABORT_REASON_COUNT = 12
REASON_NAME = re.compile(r"^[A-Z][A-Z0-9_]*$")
ABORT_NAME = re.compile(r"^[A-Z][A-Za-z0-9]*$")


def parse(path, pattern, what):
    rows = genutil.read_tsv(path, 2)
    names = genutil.UniqueIndex(f"{what} name")
    values = genutil.UniqueIndex(f"{what} value")
    entries = []
    for row in rows:
        value = genutil.parse_int(row, 0, f"{what} value", 8)
        values.add(value, row)
        if entries and value <= entries[-1][0]:
            raise row.error(f"{what} {value} out of order: after {entries[-1][0]}")
        if not pattern.match(row[1]):
            raise row.error(f"'{row[1]}' is not a usable {what} name")
        names.add(row[1], row)
        entries.append((value, row[1], row))
    return entries


def check_reasons(path, entries):
    expected = list(range(USED_REASONS)) + list(range(RESERVED_FIRST, RESERVED_FIRST + RESERVED_COUNT)) + [NO_REASON]
    for index, (value, name, row) in enumerate(entries):
        if index >= len(expected) or value != expected[index]:
            want = expected[index] if index < len(expected) else "no further row"
            raise row.error(f"reason {value} where {want} was expected")
        if RESERVED_FIRST <= value < RESERVED_FIRST + RESERVED_COUNT:
            reserved = f"RESERVED{value - RESERVED_FIRST + 1}"
            if name != reserved:
                raise row.error(f"reason {value} must be named {reserved}")
        if value == NO_REASON and name != "NO_REASON":
            raise row.error("reason 99 must be named NO_REASON")
    if len(entries) != len(expected):
        raise genutil.GenError(path, 0, f"expected {len(expected)} reasons, found {len(entries)}")


def check_abort_reasons(path, entries):
    for index, (value, name, row) in enumerate(entries):
        if value != index:
            raise row.error(f"abort reason {value} where {index} was expected")
    if len(entries) != ABORT_REASON_COUNT:
        raise genutil.GenError(path, 0, f"expected {ABORT_REASON_COUNT} abort reasons, found {len(entries)}")
    if entries[0][1] != "None":
        raise entries[0][2].error("abort reason 0 must be named None")


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    reasons = parse(argv[0], REASON_NAME, "reason")
    check_reasons(argv[0], reasons)
    aborts = parse(argv[1], ABORT_NAME, "abort reason")
    check_abort_reasons(argv[1], aborts)
    out = [genutil.banner(argv[0], __file__),
           "#ifndef JS_SRC_GC_GCREASONSTABLE_H_\n#define JS_SRC_GC_GCREASONSTABLE_H_\n\n",
           "#include <stdint.h>\n\nnamespace JS {\n\n",
           "enum class GCReason : uint32_t {\n"]
    for value, name, _ in reasons:
        out.append(f"  {name} = {value},\n")
    out.append("};\n\n")
    out.append("enum class GCAbortReason : uint32_t {\n")
    for value, name, _ in aborts:
        out.append(f"  {name} = {value},\n")
    out.append("};\n\n}  // namespace JS\n\nnamespace js::gc::detail {\n\n")
    out.append(f"constexpr uint32_t kUsedGCReasons = {USED_REASONS};\n")
    out.append(f"constexpr uint32_t kFirstReservedGCReason = {RESERVED_FIRST};\n")
    out.append(f"constexpr uint32_t kGCReasonLimit = {NO_REASON + 1};\n")
    out.append(f"constexpr uint32_t kGCAbortReasonCount = {ABORT_REASON_COUNT};\n")
    table = ["nullptr"] * (NO_REASON + 1)
    for value, name, _ in reasons:
        table[value] = f'"{name}"'
    out.append("// Indexed by reason; null for the numbers without a meaning.\n")
    out.append(f"inline constexpr const char* kGCReasonNames[{NO_REASON + 1}] = {{\n")
    for value in range(NO_REASON + 1):
        out.append(f"    {table[value]},\n")
    out.append("};\n")
    out.append(f"inline constexpr const char* kGCAbortReasonNames[{ABORT_REASON_COUNT}] = {{\n")
    for _, name, _ in aborts:
        out.append(f'    "{name}",\n')
    out.append("};\n\n}  // namespace js::gc::detail\n\n#endif  // JS_SRC_GC_GCREASONSTABLE_H_\n")
    genutil.write_if_changed(argv[2], "".join(out))
    return 0


if __name__ == "__main__":
    genutil.run(main)
