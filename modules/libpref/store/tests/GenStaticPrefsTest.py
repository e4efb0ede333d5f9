#!/usr/bin/env python3
"""Runs the static-preference generator over small tables: broken ones must be refused with the
file and line of the bad row, a good one must give the mirrors, accessors and rows."""

import os
import subprocess
import sys
import tempfile

GENERATOR = sys.argv[1]

HEAD = "# comment\n"
GOOD = [
    "1\ta\ta.b\tbool\talways\tBool8\ttrue\t-",
    "2\ta\ta.c-d\tint\tonce\tInt32\t-5\t-",
    "3\ta\ta.f\tfloat\talways\tAtomicFloat32\t0.3926991\tyes",
    "4\tz\tz.s\tstring\talways\tLockedString\t\"x y\"\t-",
    "5\tz\tz.n\tstring\tnever\t-\tempty\t-",
]
COUNTS = ["bool=1/0/0", "int=0/1/0", "float=1/0/0", "string=1/0/1", "Bool8=1", "LockedString=1"]


def table(**replace):
    rows = list(GOOD)
    for index, row in replace.items():
        rows[int(index[1:]) - 1] = row
    return HEAD + "\n".join(rows) + "\n"


# (name, table text, counts, expected message fragment or None for success)
CASES = [
    ("good", table(), COUNTS, None),
    ("duplicate name", table(r2="2\ta\ta.b\tint\tonce\tInt32\t-5\t-"), None,
     ":3: error: duplicate preference name 'a.b' (first at line 2)"),
    ("one identifier", table(r2="2\ta\ta.c.d\tint\tonce\tInt32\t-5\t-", r3="3\ta\ta.c_d\tfloat"
                             "\talways\tAtomicFloat32\t1.0\t-"), None,
     ":4: error: duplicate identifier 'a_c_d' (first at line 3)"),
    ("bad int", table(r2="2\ta\ta.c-d\tint\tonce\tInt32\t2147483648\t-"), None,
     ":3: error: int default '2147483648' does not fit in 32 signed bits"),
    ("bad bool", table(r1="1\ta\ta.b\tbool\talways\tBool8\tyes\t-"), None,
     ":2: error: bool default 'yes' is neither true nor false"),
    ("bad float", table(r3="3\ta\ta.f\tfloat\talways\tAtomicFloat32\tnan\tyes"), None,
     ":4: error: float default 'nan' is not a plain decimal number"),
    ("float text", table(r3="3\ta\ta.f\tfloat\talways\tAtomicFloat32\tx1\tyes"), None,
     ":4: error: float default 'x1' is not a number"),
    ("unquoted string", table(r4="4\tz\tz.s\tstring\talways\tLockedString\tx\t-"), None,
     ":5: error: string default x must be quoted or 'empty'"),
    ("once string", table(r4="4\tz\tz.s\tstring\tonce\tLockedString\tempty\t-"), None,
     ":5: error: once rows are Bool8, Int32 or Float32, not LockedString"),
    ("once atomic", table(r1="1\ta\ta.b\tbool\tonce\tAtomicBool32\ttrue\t-"), None,
     ":2: error: once rows are Bool8, Int32 or Float32, not AtomicBool32"),
    ("storage of another type", table(r1="1\ta\ta.b\tbool\talways\tInt32\ttrue\t-"), None,
     ":2: error: storage 'Int32' does not hold a bool"),
    ("group split", table(r4="4\tz\tz.s\tstring\talways\tLockedString\tempty\t-",
                          r5="5\ta\ta.n\tstring\tnever\t-\tempty\t-"), None,
     ":6: error: duplicate group (a group's rows stay together) 'a' (first at line 2)"),
    ("order", table(r2="7\ta\ta.c-d\tint\tonce\tInt32\t-5\t-"), None,
     ":3: error: order 7 out of sequence (expected 2)"),
    ("type counts", table(), ["bool=2/0/0"], "error: bool rows always/once/never are 1/0/0, "
     "expected 2/0/0"),
    ("storage counts", table(), ["Bool8=2"], "error: 1 always rows of storage Bool8, expected 2"),
    ("missing field", HEAD + "1\ta\ta.b\tbool\talways\tBool8\ttrue\n", None,
     ":2: error: expected 8 tab-separated fields, found 7"),
]


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as directory:
        for name, text, counts, expected in CASES:
            source = os.path.join(directory, "prefs.tsv")
            header = os.path.join(directory, "prefs.h")
            data = os.path.join(directory, "prefs.cpp")
            with open(source, "w", encoding="utf-8") as f:
                f.write(text)
            run = subprocess.run([sys.executable, GENERATOR, source, header, data] + (counts or []),
                                 capture_output=True, text=True)
            if expected is None:
                if run.returncode != 0:
                    print(f"{name}: refused a good table: {run.stderr}")
                    failures += 1
                    continue
                generated = open(header).read() + open(data).read()
                for needle in ["kStaticPrefCount = 5", "inline int32_t a_c_d() {\n"
                               "  EnsureOnceValuesLoaded();", '"$$$a.c-d$$$"',
                               "gStaticMirror_a_f{0.39269909262657166f}",
                               "float StaticPrefMirrors_a_f()", '.mString = "x y"',
                               "&gStaticMirror_z_s,", "MirrorStorage::None, nullptr"]:
                    if needle not in generated:
                        print(f"{name}: '{needle}' missing from the output")
                        failures += 1
            elif run.returncode == 0 or expected not in run.stderr:
                print(f"{name}: expected '{expected}', got status {run.returncode}: {run.stderr}")
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
