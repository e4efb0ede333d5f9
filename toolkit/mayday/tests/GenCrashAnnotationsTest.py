#!/usr/bin/env python3
"""Runs the crash-annotation generator over small tables: broken ones must be refused with the
file and line of the bad row, a good one must give the enumeration and the flag tables."""

import os
import subprocess
import sys
import tempfile

GENERATOR = sys.argv[1]

# (name, table text, expected message fragment or None for success)
CASES = [
    ("good", "count\t2\n0\tBuildID\tstring\t-\n1\tOOMAllocationSize\tusize\tskip\n", None),
    ("count differs", "count\t3\n0\tA\tstring\t-\n1\tB\tbool\t-\n",
     ":1: error: the count row says 3 annotations, the table has 2"),
    ("duplicate name", "count\t2\n0\tA\tstring\t-\n1\tA\tbool\t-\n",
     ":3: error: duplicate annotation name 'A' (first at line 2)"),
    ("out of order", "count\t2\n0\tA\tstring\t-\n2\tB\tbool\t-\n",
     ":3: error: identifier 2 out of order, expected 1"),
    ("bad type", "count\t1\n0\tA\tfloat\t-\n", ":2: error: unknown type 'float'"),
    ("bad flag", "count\t1\n0\tA\tstring\tloud\n", ":2: error: unknown flag 'loud'"),
    ("no count", "0\tA\tstring\t-\n", ":1: error: the first row must be 'count<TAB>N'"),
]


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as directory:
        for name, text, expected in CASES:
            source = os.path.join(directory, "annotations.tsv")
            header = os.path.join(directory, "annotations.h")
            with open(source, "w", encoding="utf-8") as f:
                f.write(text)
            run = subprocess.run([sys.executable, GENERATOR, source, header],
                                 capture_output=True, text=True)
            if expected is None:
                generated = open(header).read() if run.returncode == 0 else ""
                for want in ("BuildID = 0,", "OOMAllocationSize = 1,", "kAnnotationCount = 2",
                             "kSkipList[1]", "Annotation::OOMAllocationSize", "0, 4,"):
                    if want not in generated:
                        print(f"{name}: '{want}' missing from the output: {run.stderr}")
                        failures += 1
                continue
            if run.returncode == 0 or expected not in run.stderr:
                print(f"{name}: expected '{expected}', got status {run.returncode}: {run.stderr}")
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
