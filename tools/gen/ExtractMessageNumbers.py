#!/usr/bin/env python3
"""Collects (message type, message name) pairs from design documents written in Markdown, for the
test table that checks generated message numbers.

Two forms are recognised: a quoted name followed closely by its number
("PBackground::Msg_CreateWebTransportParent" 0x6001A), and a table row with a cell under a
"type", "types" or "#" heading (0x60001, or "0x60018 / 0x60019" for a message and its reply) in the
same row as a cell under "message"; a row's protocol is the protocol whose id is the type's high 16 bits.

Usage: ExtractMessageNumbers.py ProtocolIds.tsv OUT.tsv DOC.md...
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import genutil  # noqa: E402

QUOTED = re.compile(r'"(P\w+)::((?:Msg|Reply)_\w+)"\s+\(?(0x[0-9A-Fa-f]+)\b')
TYPE_CELL = re.compile(r"^`?(0x[0-9A-Fa-f]+)`?(?:\s*/\s*`?(0x[0-9A-Fa-f]+)`?)?$")
NAME_CELL = re.compile(r"^`?(?:(?:Msg|Reply)_)?(\w+)`?")


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    ids = {int(row[0]): row[1] for row in genutil.read_tsv(argv[0], 2)}
    pairs = {}

    def add(number, name, where):
        seen = pairs.get(number)
        if seen and seen[0] != name:
            raise genutil.GenError(where[0], where[1],
                                   f"0x{number:X} is both '{seen[0]}' and '{name}'")
        pairs.setdefault(number, (name, where))

    for path in argv[2:]:
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        header = None
        for number, line in enumerate(lines, start=1):
            for protocol, name, value in QUOTED.findall(line):
                add(int(value, 16), f"{protocol}::{name}", (path, number))
            if not line.startswith("|"):
                header = None
                continue
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if header is None:
                header = [c.lower() for c in cells]
                continue
            types = [TYPE_CELL.match(c) for c in cells]
            for index, match in enumerate(types):
                if not match or index + 1 >= len(cells) or index >= len(header):
                    continue
                if header[index] not in ("type", "types", "#"):
                    continue
                # The message cell follows the type cell, or precedes it ("| P | message | types").
                request = int(match.group(1), 16)
                protocol = ids.get(request >> 16)
                if protocol is None or not (request >> 16) or not (request & 0xFFFF):
                    continue
                candidates = [c for h, c in zip(header, cells) if h == "message"]
                for cell in candidates:
                    name = NAME_CELL.match(cell)
                    if name and (name.group(1)[0].isupper() or name.group(1) == "__delete__") and (
                            not name.group(1).startswith("P") or
                            name.group(1).endswith("Constructor")):
                        break
                else:
                    continue
                message = name.group(1)
                add(request, f"{protocol}::Msg_{message}", (path, number))
                if match.group(2):
                    add(int(match.group(2), 16), f"{protocol}::Reply_{message}", (path, number))
                break
    with open(argv[1], "w", encoding="utf-8") as out:
        out.write("# Message types and names quoted in the design documents; generated once by\n"
                  "# tools/gen/ExtractMessageNumbers.py.\n")
        for number in sorted(pairs):
            out.write(f"0x{number:X}\t{pairs[number][0]}\n")
    return 0


if __name__ == "__main__":
    genutil.run(main)
