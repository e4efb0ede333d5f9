#!/usr/bin/env python3
"""Runs the result-code generator over small broken lists and checks that each is refused with
the file and line of the bad row, and that a good list gives the expected outputs."""

import os
import subprocess
import sys
import tempfile

GENERATOR = sys.argv[1]

# (name, list text, expected count, expected message fragment or None for success)
CASES = [
    ("good", "BQ_OK\t0x00000000\nBQ_ERROR_X\t0x80004005\n\nBQ_ERROR_Y\tBQ_ERROR_X\n", 2, None),
    ("duplicate code", "BQ_A\t0x00000001\nBQ_B\t0x00000001\n", 2,
     ":2: error: duplicate code '0x00000001' (first at line 1)"),
    ("duplicate name", "BQ_A\t0x00000001\n# note\nBQ_A\t0x00000002\n", 2,
     ":3: error: duplicate name 'BQ_A' (first at line 1)"),
    ("wrong count", "BQ_A\t0x00000001\n", 528, "error: expected 528 named codes, found 1"),
    ("missing field", "BQ_A\t0x00000001\nBQ_B\n", 2, ":2: error: expected 2 tab-separated fields"),
    ("extra field", "BQ_A\t0x00000001\tx\n", 1, ":1: error: expected 2 tab-separated fields"),
    ("bad name", "bq_a\t0x00000001\n", 1, ":1: error: 'bq_a' is not a BQ_ name"),
    ("bad code", "BQ_A\t0x1234\n", 1, ":1: error: '0x1234' is neither a code"),
    ("dangling alias", "BQ_A\t0x00000001\nBQ_B\tBQ_C\n", 1,
     ":2: error: alias 'BQ_B' names 'BQ_C', which is not a named code"),
    ("padded field", "BQ_A\t 0x00000001\n", 1, ":1: error: field 2 has leading or trailing blanks"),
]


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as directory:
        for name, text, count, expected in CASES:
            source = os.path.join(directory, "list.tsv")
            header = os.path.join(directory, "out.h")
            table = os.path.join(directory, "out.inc")
            with open(source, "w", encoding="utf-8") as f:
                f.write(text)
            run = subprocess.run([sys.executable, GENERATOR, source, str(count), header, table],
                                 capture_output=True, text=True)
            if expected is None:
                ok = run.returncode == 0 and os.path.exists(header) and os.path.exists(table)
                if ok:
                    with open(header, encoding="utf-8") as f:
                        generated = f.read()
                    ok = ("constexpr bqresult BQ_ERROR_X = bqresult(0x80004005u);" in generated
                          and "constexpr bqresult BQ_ERROR_Y = BQ_ERROR_X;" in generated)
                    # An unchanged output keeps its time stamp.
                    before = os.stat(header).st_mtime_ns
                    subprocess.run([sys.executable, GENERATOR, source, str(count), header, table],
                                   check=True)
                    ok = ok and os.stat(header).st_mtime_ns == before
            else:
                ok = (run.returncode == 1 and run.stderr.startswith(source)
                      and expected in run.stderr)
            if not ok:
                failures += 1
                print(f"FAIL {name}: rc={run.returncode} stderr={run.stderr!r}")
            else:
                print(f"ok   {name}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
