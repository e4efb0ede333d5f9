#!/usr/bin/env python3
"""Turns the result-code list into the BQ_* constants header and the sorted name table.

usage: GenResultCodes.py LIST.tsv EXPECTED_COUNT CONSTANTS.h NAMETABLE.inc
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "gen"))
import genutil  # noqa: E402

NAME = re.compile(r"^BQ_[A-Z0-9_]+$")
CODE = re.compile(r"^0x[0-9A-F]{8}$")


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    source, expected, header_path, table_path = argv
    rows = genutil.read_tsv(source, 2)
    names = genutil.UniqueIndex("name")
    codes = genutil.UniqueIndex("code")
    named = []
    aliases = []
    for row in rows:
        name, value = row[0], row[1]
        if not NAME.match(name):
            raise row.error(f"'{name}' is not a BQ_ name in capitals, digits and underscores")
        names.add(name, row)
        if CODE.match(value):
            code = genutil.parse_int(row, 1, "code")
            codes.add(code, row, value)
            named.append((name, code))
        elif NAME.match(value):
            aliases.append((row, name, value))
        else:
            raise row.error(f"'{value}' is neither a code of the form 0xHHHHHHHH nor a BQ_ name")
    named_by_name = dict(named)
    for row, name, target in aliases:
        if target not in named_by_name:
            raise row.error(f"alias '{name}' names '{target}', which is not a named code")
    if len(named) != int(expected):
        raise genutil.GenError(source, 0, f"expected {expected} named codes, found {len(named)}")

    banner = genutil.banner(source, __file__)
    out = [banner,
           "// The named result codes; included by kelcom/base/bqError.h only.\n",
           "#ifndef KELCOM_BASE_BQERRORLIST_H_\n#define KELCOM_BASE_BQERRORLIST_H_\n\n"]
    for name, code in named:
        out.append(f"constexpr bqresult {name} = bqresult(0x{code:08X}u);\n")
    out.append("\n")
    for _, name, target in aliases:
        out.append(f"constexpr bqresult {name} = {target};\n")
    out.append(f"\nconstexpr uint32_t kNamedResultCodeCount = {len(named)};\n")
    out.append("\n#endif  // KELCOM_BASE_BQERRORLIST_H_\n")
    genutil.write_if_changed(header_path, "".join(out))

    table = [banner, "// {code, name} rows sorted by code, for binary search.\n"]
    for name, code in sorted(named, key=lambda item: item[1]):
        table.append(f"{{0x{code:08X}u, \"{name}\"}},\n")
    genutil.write_if_changed(table_path, "".join(table))
    return 0


if __name__ == "__main__":
    genutil.run(main)
