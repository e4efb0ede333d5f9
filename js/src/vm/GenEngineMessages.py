#!/usr/bin/env python3
"""Turns the engine's message table into the JSMSG_ numbers and the table of format entries.

usage: GenEngineMessages.py EngineMessages.tsv HEADER.h DATA.cpp

Each row is `number<TAB>name<TAB>argument count<TAB>exception type<TAB>format`. Numbers are dense
from 0 and give the row's place; names are unique; every placeholder "{d}" of a format (a brace
followed by a decimal digit, as the expansion reads it) names one argument, and each argument
0 .. count-1 occurs exactly once, so that expanding any entry with its declared count can never
stop the process. "\\n" in a format is a line break and "\\\\" a backslash.
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "gen"))
import genutil  # noqa: E402

NAME = re.compile(r"^JSMSG_[A-Z0-9_]+$")
MAX_ARGUMENTS = 10

# JS::ErrorType values; warning and note are the two kinds that are not exceptions.
EXCEPTION_TYPES = {
    "Error": 0, "InternalError": 1, "AggregateError": 2, "EvalError": 3, "RangeError": 4,
    "ReferenceError": 5, "SuppressedError": 6, "SyntaxError": 7, "TypeError": 8, "URIError": 9,
    "DebuggeeWouldRun": 10, "CompileError": 11, "LinkError": 12, "RuntimeError": 13,
    "SuspendError": 14, "warning": 15, "note": 16,
}

# Rows the engine reports by number from code that does not name them through this table.
FIXED = {
    0: "JSMSG_NOT_AN_ERROR",
    129: "JSMSG_USER_DEFINED_ERROR",
    130: "JSMSG_ALLOC_OVERFLOW",
    135: "JSMSG_OUT_OF_MEMORY",
    136: "JSMSG_OVER_RECURSED",
}
ENTRY_COUNT = 819


def unescape(row, text):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            if i + 1 >= len(text) or text[i + 1] not in "n\\":
                raise row.error("a backslash in a format must be followed by 'n' or another backslash")
            out.append("\n" if text[i + 1] == "n" else "\\")
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def placeholders(fmt):
    """The digits of the placeholders in the order the expansion meets them."""
    found = []
    i = 0
    while i < len(fmt):
        if fmt[i] == "{" and i + 1 < len(fmt) and fmt[i + 1].isdigit():
            found.append(int(fmt[i + 1]))
            i += 3
            continue
        i += 1
    return found


def parse(source):
    rows = genutil.read_tsv(source, 5)
    names = genutil.UniqueIndex("message name")
    entries = []
    for row in rows:
        number = genutil.parse_int(row, 0, "message number")
        if number != len(entries):
            raise row.error(f"message number {number} out of order: expected {len(entries)}")
        name = row[1]
        if not NAME.match(name):
            raise row.error(f"'{name}' is not a JSMSG_ name")
        names.add(name, row)
        count = genutil.parse_int(row, 2, "argument count")
        if count > MAX_ARGUMENTS:
            raise row.error(f"{count} arguments are more than the limit of {MAX_ARGUMENTS}")
        kind = row[3]
        if kind not in EXCEPTION_TYPES:
            raise row.error(f"unknown exception type '{kind}'")
        fmt = unescape(row, row[4])
        if any(ord(c) > 0x7E or (ord(c) < 0x20 and c != "\n") for c in fmt):
            raise row.error("formats are printable ASCII (line breaks written as \\n)")
        digits = placeholders(fmt)
        if sorted(digits) != list(range(count)):
            raise row.error(
                f"the format has placeholders {digits} but the entry declares {count} argument(s)")
        entries.append((row, number, name, count, kind, fmt))
    if len(entries) != ENTRY_COUNT:
        raise genutil.GenError(source, 0, f"expected {ENTRY_COUNT} messages, found {len(entries)}")
    for number, name in FIXED.items():
        row = entries[number][0]
        if entries[number][2] != name:
            raise row.error(f"message {number} must be {name}")
    return entries


def c_string(text):
    out = []
    for c in text:
        if c == "\\" or c == '"':
            out.append("\\" + c)
        elif c == "\n":
            out.append("\\n")
        elif c == "?":
            out.append("\\?")  # no trigraphs
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def header(source, entries):
    lines = [genutil.banner(source, __file__),
             "#ifndef JS_SRC_VM_ENGINEMESSAGES_H_",
             "#define JS_SRC_VM_ENGINEMESSAGES_H_",
             "",
             "#include <stdint.h>",
             "",
             "// The engine's message numbers: one per row of EngineMessages.tsv, in its order.",
             "enum JSErrNum : uint32_t {"]
    for _, number, name, _, _, _ in entries:
        lines.append(f"  {name} = {number},")
    lines += [f"  JSErr_Limit = {len(entries)},",
              "};",
              "",
              "#endif  // JS_SRC_VM_ENGINEMESSAGES_H_",
              ""]
    return "\n".join(lines)


def data(source, entries):
    lines = [genutil.banner(source, __file__),
             '#include "js/src/vm/ErrorReporting.h"',
             "",
             "namespace js::detail {",
             "",
             "const JS::ErrorFormatEntry kEngineMessages[JSErr_Limit] = {"]
    for _, number, name, count, kind, fmt in entries:
        lines.append(f"    {{\"{name}\", {c_string(fmt)}, {count}, {EXCEPTION_TYPES[kind]}}},")
    lines += ["};", "", "}  // namespace js::detail", ""]
    return "\n".join(lines)


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    source, header_path, data_path = argv
    entries = parse(source)
    genutil.write_if_changed(header_path, header(source, entries))
    genutil.write_if_changed(data_path, data(source, entries))
    return 0


if __name__ == "__main__":
    genutil.run(main)
