#!/usr/bin/env python3
"""Feeds the kind-table generator broken tables and checks that each is refused with the file and
line of the bad row. usage: GenGCTablesTest.py GC_SOURCE_DIR"""

import os
import subprocess
import sys
import tempfile

SOURCE = sys.argv[1]
GEN = os.path.join(SOURCE, "GenGCTables.py")
TRACE = open(os.path.join(SOURCE, "TraceKinds.tsv"), encoding="utf-8").read()
ALLOC = open(os.path.join(SOURCE, "AllocKinds.tsv"), encoding="utf-8").read()


def run(trace, alloc):
    with tempfile.TemporaryDirectory() as d:
        tp, ap, out = (os.path.join(d, n) for n in ("TraceKinds.tsv", "AllocKinds.tsv", "o.h"))
        open(tp, "w", encoding="utf-8").write(trace)
        open(ap, "w", encoding="utf-8").write(alloc)
        r = subprocess.run([sys.executable, GEN, tp, ap, out], capture_output=True, text=True)
        return r.returncode, r.stderr


CASES = [
    ("the real tables", TRACE, ALLOC, None),
    ("a missing allocation kind", TRACE, ALLOC.replace("44\tAtom\tString\t24\t40\t169\tyes\n", ""),
     "AllocKinds.tsv: error: expected 45 allocation kinds"),
    ("an arena not ending flush", TRACE, ALLOC.replace("0\tFunction\tObject\t56\t64\t72", "0\tFunction\tObject\t56\t72\t72"),
     "AllocKinds.tsv:5: error:"),
    ("an unknown trace kind", TRACE, ALLOC.replace("28\tScript\tScript", "28\tScript\tScripts"),
     "AllocKinds.tsv:33: error: unknown trace kind"),
    ("a duplicate handler position", TRACE.replace("JS BigInt\t8", "JS BigInt\t3"), ALLOC,
     "TraceKinds.tsv:4: error: duplicate handler position"),
    ("a trace kind out of order", TRACE.replace("\n2\tString", "\n9\tString"), ALLOC,
     "TraceKinds.tsv:5: error: trace kind 9 out of order"),
]

failed = 0
for name, trace, alloc, want in CASES:
    code, err = run(trace, alloc)
    ok = (code == 0) if want is None else (code != 0 and want in err)
    if not ok:
        failed += 1
        print(f"FAIL {name}: exit {code}: {err.strip()}")
sys.exit(1 if failed else 0)
