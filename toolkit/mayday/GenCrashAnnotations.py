#!/usr/bin/env python3
"""Turns the crash-annotation table into the annotation enumeration and its constant tables.

usage: GenCrashAnnotations.py CrashAnnotations.tsv HEADER.h

The first data row is `count<TAB>N`; every later row is
`identifier<TAB>name<TAB>type<TAB>flags`, identifiers counting up from 0, names unique.
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "gen"))
import genutil  # noqa: E402

TYPES = {"string": 0, "bool": 1, "u32": 2, "u64": 3, "usize": 4}
FLAGS = {"skip", "private"}
NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_-]*$")


def parse(source):
    rows = genutil.read_tsv(source, 2, 4)
    if not rows or rows[0][0] != "count" or len(rows[0]) != 2:
        raise genutil.GenError(source, rows[0].line if rows else 0,
                               "the first row must be 'count<TAB>N'")
    count = genutil.parse_int(rows[0], 1, "count", bits=16)
    names = genutil.UniqueIndex("annotation name")
    entries = []
    for row in rows[1:]:
        if len(row) != 4:
            raise row.error(f"expected 4 tab-separated fields, found {len(row)}")
        identifier = genutil.parse_int(row, 0, "identifier", bits=16)
        if identifier != len(entries):
            raise row.error(f"identifier {identifier} out of order, expected {len(entries)}")
        name, kind, flags = row[1], row[2], row[3]
        if not NAME.match(name):
            raise row.error(f"'{name}' is not a usable annotation name")
        names.add(name, row)
        if kind not in TYPES:
            raise row.error(f"unknown type '{kind}'")
        flag_set = set() if flags == "-" else set(flags.split(","))
        unknown = flag_set - FLAGS
        if unknown:
            raise row.error(f"unknown flag '{sorted(unknown)[0]}'")
        entries.append((name, TYPES[kind], "skip" in flag_set, "private" in flag_set))
    if len(entries) != count:
        raise genutil.GenError(source, rows[0].line,
                               f"the count row says {count} annotations, the table has {len(entries)}")
    return entries


def identifier_of(name):
    return name.replace("-", "_")


def render(source, entries):
    out = [genutil.banner(source, __file__)]
    out.append("#ifndef TOOLKIT_MAYDAY_CRASHANNOTATIONLIST_H_\n#define TOOLKIT_MAYDAY_CRASHANNOTATIONLIST_H_\n\n")
    out.append("#include <stddef.h>\n#include <stdint.h>\n\nnamespace Mayday {\n\n")
    out.append("enum class Annotation : uint32_t {\n")
    for index, (name, _, _, _) in enumerate(entries):
        out.append(f"  {identifier_of(name)} = {index},\n")
    out.append("};\n\n")
    out.append(f"inline constexpr size_t kAnnotationCount = {len(entries)};\n\n")
    out.append("enum class AnnotationType : uint8_t { String = 0, Boolean = 1, U32 = 2, U64 = 3, USize = 4 };\n\n")
    out.append("namespace detail {\n")
    out.append("inline constexpr const char* kAnnotationNames[kAnnotationCount] = {\n")
    for name, _, _, _ in entries:
        out.append(f'    "{name}",\n')
    out.append("};\n")
    out.append("inline constexpr uint8_t kAnnotationTypes[kAnnotationCount] = {\n")
    types = [str(t) for _, t, _, _ in entries]
    for i in range(0, len(types), 24):
        out.append("    " + ", ".join(types[i:i + 24]) + ",\n")
    out.append("};\n")
    skip = [identifier_of(n) for n, _, s, _ in entries if s]
    private = [identifier_of(n) for n, _, _, p in entries if p]
    out.append(f"inline constexpr Annotation kSkipList[{len(skip)}] = {{\n")
    out.extend(f"    Annotation::{n},\n" for n in skip)
    out.append("};\n")
    out.append(f"inline constexpr Annotation kReportFilter[{len(private)}] = {{\n")
    out.extend(f"    Annotation::{n},\n" for n in private)
    out.append("};\n")
    out.append("}  // namespace detail\n\n}  // namespace Mayday\n\n#endif\n")
    return "".join(out)


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    source, header = argv
    genutil.write_if_changed(header, render(source, parse(source)))
    return 0


if __name__ == "__main__":
    genutil.run(main)
