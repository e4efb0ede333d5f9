#!/usr/bin/env python3
"""Runs the encoding-table generator over damaged copies of the standard's data files: each must
be refused with the file (and, where there is one, the line) of the fault; the intact copy must
give the tables."""

import os
import shutil
import subprocess
import sys
import tempfile

GENERATOR, DATA = sys.argv[1], sys.argv[2]


def edit_lines(name, change):
    def apply(directory):
        path = os.path.join(directory, name)
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(change(lines)))
    return apply


def first_row(lines):
    return next(i for i, line in enumerate(lines) if line and not line.startswith("#"))


def duplicate_pointer(lines):
    i = first_row(lines)
    return lines[:i + 1] + [lines[i]] + lines[i + 1:]


def pointer_beyond(lines):
    return lines + ["   128\t0x0410\tX"]


def drop_row(lines):
    i = first_row(lines)
    return lines[:i] + lines[i + 1:]


def changed_code_point(lines):
    i = first_row(lines)
    pointer, _, rest = lines[i].split("\t", 2)
    return lines[:i] + [f"{pointer}\t0x0411\t{rest}"] + lines[i + 1:]


def ascii_code_point(lines):
    i = first_row(lines)
    pointer, _, rest = lines[i].split("\t", 2)
    return lines[:i] + [f"{pointer}\t0x0041\t{rest}"] + lines[i + 1:]


def duplicate_label(text_lines):
    text = "\n".join(text_lines)
    return text.replace('"cp866",', '"cp866",\n          "latin1",', 1).split("\n")


# (name, damage, expected message fragment or None for success)
CASES = [
    ("intact", None, None),
    ("duplicate pointer", edit_lines("index-koi8-r.txt", duplicate_pointer),
     "index-koi8-r.txt:8: error: duplicate pointer 0"),
    ("pointer beyond", edit_lines("index-koi8-r.txt", pointer_beyond),
     "error: pointer 128 is beyond the index's 128 pointers"),
    ("missing row", edit_lines("index-jis0208.txt", drop_row),
     "index-jis0208.txt: error: 7723 entries, but indexes.json lists 7724"),
    ("changed code point", edit_lines("index-koi8-r.txt", changed_code_point),
     "index-koi8-r.txt: error: pointer 0 disagrees with indexes.json"),
    ("ascii in an index", edit_lines("index-big5.txt", ascii_code_point),
     "index-big5.txt:7: error: code point 0x41 cannot be in this index"),
    ("label of two encodings", edit_lines("encodings.json", duplicate_label),
     "error: label 'latin1' names both 'IBM866' and 'windows-1252'"),
]


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as directory:
        for name, damage, expected in CASES:
            data = os.path.join(directory, name.replace(" ", "-"))
            shutil.copytree(DATA, data)
            if damage:
                damage(data)
            header = os.path.join(directory, "tables.h")
            tables = os.path.join(directory, "tables.cpp")
            run = subprocess.run([sys.executable, GENERATOR, data, header, tables],
                                 capture_output=True, text=True)
            if expected is None:
                if run.returncode != 0:
                    print(f"{name}: refused the intact data: {run.stderr}")
                    failures += 1
                    continue
                generated = open(header).read() + open(tables).read()
                for needle in ["kEncodingCount = 40", "X(SHIFT_JIS, \"Shift_JIS\")",
                               '{"sjis", 34}', "kBig5Reverse[", "kGb18030RangesCount = 207"]:
                    if needle not in generated:
                        print(f"{name}: '{needle}' missing from the output")
                        failures += 1
            elif run.returncode == 0 or expected not in run.stderr:
                print(f"{name}: expected '{expected}', got status {run.returncode}: {run.stderr}")
                failures += 1
            shutil.rmtree(data)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
