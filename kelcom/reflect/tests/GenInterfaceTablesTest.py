#!/usr/bin/env python3
"""Runs the interface-table generator over small broken declarations and checks that each is
refused with the file and line of the fault, and that a good one is compiled."""

import os
import subprocess
import sys
import tempfile

GENERATOR = sys.argv[1]

ROOT = ("interface bqISupports {00000000-0000-0000-c000-000000000046}\n"
        "  method QueryInterface(in IDValue, out retval InterfaceByID(0))\n"
        "  hidden AddRef\n  hidden Release\n")
A = "interface bqIA {11111111-2222-4333-8444-555555555555} : bqISupports\n"

# (name, declarations, expected message fragment or None for success)
CASES = [
    ("good", ROOT + A + "  method f(in Int32, out retval Interface(bqIA))\n  const K = -3\n", None),
    ("unknown type", ROOT + A + "  method f(in Int33)\n", ":6: error: unknown type 'Int33'"),
    ("duplicate name", ROOT + A + A.replace("1111", "9999"), ":6: error: duplicate interface 'bqIA'"),
    ("duplicate ID", ROOT + A + A.replace("bqIA", "bqIB"),
     ":6: error: interface ID of 'bqIB' is already used by 'bqIA'"),
    ("parent not declared", ROOT + A.replace("bqISupports", "bqIZ"),
     ":5: error: parent 'bqIZ' of 'bqIA' is not declared before it"),
    ("second root", ROOT + A.replace(" : bqISupports", ""),
     ":5: error: only the first interface may have no parent"),
    ("retval not last", ROOT + A + "  method f(out retval Int32, in Int32)\n",
     ":6: error: the retval parameter must be the last"),
    ("too many parameters", ROOT + A + "  method f(" + ", ".join(["in Int32"] * 15) + ")\n",
     ":6: error: f has 15 parameters; at most 14"),
    ("argument past the list", ROOT + A + "  method f(in SizedCharPointer(3), in Uint32)\n",
     ":6: error: f: argument number 3 is past the parameter list"),
    ("member outside", "  method f()\n" + ROOT, ":1: error: member outside an interface"),
    ("bad flag", ROOT + A.replace("\n", " shiny\n"), ":5: error: unknown interface flag 'shiny'"),
]


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as directory:
        for name, text, expected in CASES:
            source = os.path.join(directory, "in.kelidl")
            output = os.path.join(directory, "out.cpp")
            with open(source, "w", encoding="utf-8") as f:
                f.write(text)
            if os.path.exists(output):
                os.remove(output)
            run = subprocess.run([sys.executable, GENERATOR, source, output, "kSet"],
                                 capture_output=True, text=True)
            if expected is None:
                ok = run.returncode == 0 and os.path.exists(output)
                if ok:
                    with open(output, encoding="utf-8") as f:
                        generated = f.read()
                    ok = "const bqKELTTableSet kSet = {" in generated and "bqIA" in generated
            else:
                ok = (run.returncode == 1 and run.stderr.startswith(source)
                      and expected in run.stderr and not os.path.exists(output))
            if not ok:
                failures += 1
                print(f"FAIL {name}: rc={run.returncode} stderr={run.stderr!r}")
            else:
                print(f"ok   {name}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
