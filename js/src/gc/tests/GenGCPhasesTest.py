#!/usr/bin/env python3
"""Feeds the phase-table generator broken tables and checks that each is refused with the file
and line of the bad row. usage: GenGCPhasesTest.py GC_SOURCE_DIR"""

import os
import subprocess
import sys
import tempfile

SOURCE = sys.argv[1]
GEN = os.path.join(SOURCE, "GenGCPhases.py")
KINDS = open(os.path.join(SOURCE, "GCPhaseKinds.tsv"), encoding="utf-8").read()


def run(kinds):
    with tempfile.TemporaryDirectory() as d:
        path, out = os.path.join(d, "GCPhaseKinds.tsv"), os.path.join(d, "o.h")
        open(path, "w", encoding="utf-8").write(kinds)
        r = subprocess.run([sys.executable, GEN, path, out], capture_output=True, text=True)
        return r.returncode, r.stderr


CASES = [
    ("the real table", KINDS, None),
    ("a child kind that does not exist", KINDS.replace("Mark Roots\tno\t3,4,5,6", "Mark Roots\tno\t3,4,5,66"),
     "GCPhaseKinds.tsv:12: error: child kind 66 does not exist"),
    ("a kind its own ancestor", KINDS.replace("Mark Roots\tno\t3,4,5,6", "Mark Roots\tno\t3,4,5,6,8"),
     "error: kind EVICT_NURSERY_FOR_MAJOR_GC is its own ancestor"),
    ("a gap in the numbering", KINDS.replace("\n9\tUNMARK_GRAY", "\n10\tUNMARK_GRAY"),
     "GCPhaseKinds.tsv:14: error: phase kind 10 where 9 was expected"),
    ("one phase too many", KINDS.replace("Trace Heap\tyes\t7", "Trace Heap\tyes\t7,2"),
     "GCPhaseKinds.tsv: error: the tree has 121 phases, expected 120"),
    ("a phase deeper than three", KINDS.replace(
        "Mark Cross Compartment Wrappers\tno\t-", "Mark Cross Compartment Wrappers\tno\t4"),
     "lies deeper than 3"),
    ("a kind without a place", KINDS.replace("Barriers\tyes\t2,9", "Barriers\tyes\t2"),
     "GCPhaseKinds.tsv:14: error: kind UNMARK_GRAY has no place in the tree"),
]

failed = 0
for name, kinds, want in CASES:
    code, err = run(kinds)
    ok = (code == 0) if want is None else (code != 0 and want in err)
    if not ok:
        failed += 1
        print(f"FAIL {name}: exit {code}: {err.strip()}")
sys.exit(1 if failed else 0)
