#!/usr/bin/env python3
"""Turns the trace-kind and allocation-kind tables into the collector's enumerations and constant
arrays.

usage: GenGCTables.py TraceKinds.tsv AllocKinds.tsv HEADER.h

TraceKinds.tsv rows: value, name, thing type, nursery (yes/no), gray (yes/no), report name, handler
position (or - for the Null kind), description name. AllocKinds.tsv rows: kind, name, trace kind
name, thing size, first cell offset, cells per arena, background (yes/no). The counts are fixed:
13 trace kinds and 45 allocation kinds; every arena must end flush with its last cell.
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "gen"))
import genutil  # noqa: E402

TRACE_KIND_COUNT = 13
ALLOC_KIND_COUNT = 45
ARENA_SIZE = 4096
ARENA_HEADER_SIZE = 32
IDENTIFIER = re.compile(r"^[A-Z][A-Za-z0-9]*$")


def yes_no(row, index, what):
    if row[index] not in ("yes", "no"):
        raise row.error(f"{what} must be yes or no, not '{row[index]}'")
    return row[index] == "yes"


def parse_trace_kinds(path):
    rows = genutil.read_tsv(path, 8)
    names = genutil.UniqueIndex("trace kind")
    positions = genutil.UniqueIndex("handler position")
    kinds = []
    for row in rows:
        value = genutil.parse_int(row, 0, "trace kind value", 8)
        if value != len(kinds):
            raise row.error(f"trace kind {value} out of order: expected {len(kinds)}")
        name = row[1]
        if not IDENTIFIER.match(name):
            raise row.error(f"'{name}' is not a usable kind name")
        names.add(name, row)
        position = None
        if row[6] != "-":
            position = genutil.parse_int(row, 6, "handler position", 8)
            if position >= TRACE_KIND_COUNT - 1:
                raise row.error(f"handler position {position} is not below {TRACE_KIND_COUNT - 1}")
            positions.add(position, row)
        elif name != "Null":
            raise row.error("only the Null kind has no handler")
        kinds.append({"row": row, "value": value, "name": name, "type": row[2],
                      "nursery": yes_no(row, 3, "nursery"), "gray": yes_no(row, 4, "gray"),
                      "report": row[5], "position": position, "describe": row[7]})
    if len(kinds) != TRACE_KIND_COUNT:
        raise genutil.GenError(path, 0, f"expected {TRACE_KIND_COUNT} trace kinds, found {len(kinds)}")
    return kinds


def parse_alloc_kinds(path, trace_kinds):
    by_name = {k["name"]: k for k in trace_kinds}
    rows = genutil.read_tsv(path, 7)
    names = genutil.UniqueIndex("allocation kind")
    kinds = []
    for row in rows:
        kind = genutil.parse_int(row, 0, "allocation kind", 8)
        if kind != len(kinds):
            raise row.error(f"allocation kind {kind} out of order: expected {len(kinds)}")
        name = row[1]
        if not IDENTIFIER.match(name):
            raise row.error(f"'{name}' is not a usable kind name")
        names.add(name, row)
        trace = by_name.get(row[2])
        if trace is None or trace["name"] == "Null":
            raise row.error(f"unknown trace kind '{row[2]}'")
        size = genutil.parse_int(row, 3, "thing size", 16)
        first = genutil.parse_int(row, 4, "first cell offset", 16)
        count = genutil.parse_int(row, 5, "cells per arena", 16)
        if size < 16 or size % 8:
            raise row.error(f"thing size {size} is not a multiple of 8 of at least 16")
        if first < ARENA_HEADER_SIZE or first % 8:
            raise row.error(f"first cell offset {first} is inside the arena header or misaligned")
        if first + count * size != ARENA_SIZE or count != (ARENA_SIZE - first) // size:
            raise row.error(f"{count} cells of {size} bytes from {first} do not end the arena")
        kinds.append({"row": row, "kind": kind, "name": name, "trace": trace, "size": size,
                      "first": first, "count": count, "background": yes_no(row, 6, "background")})
    if len(kinds) != ALLOC_KIND_COUNT:
        raise genutil.GenError(path, 0, f"expected {ALLOC_KIND_COUNT} allocation kinds, found {len(kinds)}")
    return kinds


def render(trace_kinds, alloc_kinds, sources, generator):
    out = [genutil.banner(sources[0], generator),
           "#ifndef JS_SRC_GC_GCTABLES_H_\n#define JS_SRC_GC_GCTABLES_H_\n\n#include <stddef.h>\n#include <stdint.h>\n\n"]
    out.append("namespace JS {\n\nenum class TraceKind : uint8_t {\n")
    for k in trace_kinds:
        out.append(f"  {k['name']} = {k['value']},\n")
    out.append("};\n\n}  // namespace JS\n\nnamespace js::gc {\n\n")
    out.append(f"constexpr size_t kTraceKindCount = {TRACE_KIND_COUNT};\n")
    out.append(f"constexpr size_t kAllocKindCount = {ALLOC_KIND_COUNT};\n\n")
    out.append("enum class AllocKind : uint8_t {\n")
    for k in alloc_kinds:
        out.append(f"  {k['name']} = {k['kind']},\n")
    out.append(f"  Limit = {ALLOC_KIND_COUNT},\n}};\n\n")
    def arr(ctype, name, values):
        out.append(f"inline constexpr {ctype} {name}[] = {{\n")
        for v in values:
            out.append(f"    {v},\n")
        out.append("};\n")
    arr("uint16_t", "kThingSizes", [k["size"] for k in alloc_kinds])
    arr("uint16_t", "kFirstThingOffsets", [k["first"] for k in alloc_kinds])
    arr("uint8_t", "kThingsPerArena", [k["count"] for k in alloc_kinds])
    arr("int32_t", "kAllocKindTraceKinds", [k["trace"]["value"] for k in alloc_kinds])
    arr("bool", "kBackgroundFinalizedKinds", ["true" if k["background"] else "false" for k in alloc_kinds])
    arr("const char*", "kAllocKindNames", [f'"{k["name"]}"' for k in alloc_kinds])
    # 0xFF for Null: no handler.
    arr("uint8_t", "kHandlerPositions", [k["position"] if k["position"] is not None else 255 for k in trace_kinds])
    arr("bool", "kNurseryTraceKinds", ["true" if k["nursery"] else "false" for k in trace_kinds])
    arr("bool", "kGrayTraceKinds", ["true" if k["gray"] else "false" for k in trace_kinds])
    arr("const char*", "kTraceKindReportNames", [f'"{k["report"]}"' for k in trace_kinds])
    arr("const char*", "kTraceKindDescriptionNames", [f'"{k["describe"]}"' for k in trace_kinds])
    by_position = sorted((k for k in trace_kinds if k["position"] is not None), key=lambda k: k["position"])
    arr("uint8_t", "kTraceKindAtHandlerPosition", [k["value"] for k in by_position])
    out.append("\n}  // namespace js::gc\n\n#endif  // JS_SRC_GC_GCTABLES_H_\n")
    return "".join(out)


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    trace_kinds = parse_trace_kinds(argv[0])
    alloc_kinds = parse_alloc_kinds(argv[1], trace_kinds)
    genutil.write_if_changed(argv[2], render(trace_kinds, alloc_kinds, argv[:2], __file__))
    return 0


if __name__ == "__main__":
    genutil.run(main)
