#!/usr/bin/env python3
"""Runs the static-atom generator over small tables: broken ones must be refused with the file and
line of the bad row, a good one must give the declarations and the precomputed data."""

import os
import subprocess
import sys
import tempfile

GENERATOR = sys.argv[1]

HEAD = '_sp\t"[System Principal]"\n_empty\t""\n' + "".join(f'_{d}\t"{d}"\n' for d in range(10))
TAIL = 'feconvolvematrix\t"feconvolvematrix"\nfemorphology\t"femorphology"\n'

# (name, table text, expected message fragment or None for success)
CASES = [
    ("good", HEAD + 'div\t"div"\nonClick\t"onClick"\n' + TAIL, None),
    ("duplicate text", HEAD + 'a\t"x"\nb\t"x"\n' + TAIL, ":14: error: duplicate atom text '\"x\"' (first at line 13)"),
    ("duplicate identifier", HEAD + 'a\t"x"\na\t"y"\n' + TAIL, ":14: error: duplicate identifier 'a'"),
    ("keyword", HEAD + 'for\t"for"\n' + TAIL, ":13: error: 'for' is not a usable C++ identifier"),
    ("unquoted", HEAD + 'a\tx\n' + TAIL, ":13: error: the text x must be written between"),
    ("first row", '_empty\t""\n_sp\t"[System Principal]"\n' + HEAD.split("\n", 2)[2] + TAIL,
     ':1: error: row 0 must be "[System Principal]"'),
    ("last rows", HEAD + TAIL + 'z\t"z"\n', ':14: error: row 13 must be "feconvolvematrix"'),
    ("too short", 'a\t"a"\n', "error: the table is shorter than its fixed rows"),
]


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as directory:
        for name, text, expected in CASES:
            source = os.path.join(directory, "atoms.tsv")
            header = os.path.join(directory, "atoms.h")
            data = os.path.join(directory, "atoms.cpp")
            with open(source, "w", encoding="utf-8") as f:
                f.write(text)
            run = subprocess.run([sys.executable, GENERATOR, source, header, data],
                                 capture_output=True, text=True)
            if expected is None:
                if run.returncode != 0:
                    print(f"{name}: refused a good table: {run.stderr}")
                    failures += 1
                    continue
                generated = open(header).read() + open(data).read()
                # "div": h = ((0 ^ 'd') * k), ... precomputed the same way as the engine does.
                k = 0x9E3779B9
                h = 0
                for c in "div":
                    h = (((((h << 5) | (h >> 27)) & 0xFFFFFFFF) ^ ord(c)) * k) & 0xFFFFFFFF
                for needle in ["kStaticAtomCount = 16", f"0x{h:08X}u, true", "onClick", "false",
                               "static constexpr InternedStaticAtom* div ="]:
                    if needle not in generated:
                        print(f"{name}: '{needle}' missing from the output")
                        failures += 1
            elif run.returncode == 0 or expected not in run.stderr:
                print(f"{name}: expected '{expected}', got status {run.returncode}: {run.stderr}")
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
