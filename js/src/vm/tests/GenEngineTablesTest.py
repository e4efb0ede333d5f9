#!/usr/bin/env python3
"""Runs the message-table and common-names generators over the tree's tables with one row
broken at a time: each must be refused with the file and line of the bad row. The tree's own
tables must pass."""

import os
import subprocess
import sys
import tempfile

VM_DIR = sys.argv[1]
MESSAGES = os.path.join(VM_DIR, "EngineMessages.tsv")
NAMES = os.path.join(VM_DIR, "CommonNames.tsv")


def lines_of(path):
    with open(path, encoding="utf-8") as f:
        return f.read().split("\n")


def line_of(lines, prefix):
    """The 1-based line number and text of the first line starting with prefix."""
    for number, text in enumerate(lines, start=1):
        if text.startswith(prefix):
            return number, text
    raise SystemExit(f"no line starts with {prefix!r}")


def replaced(lines, prefix, new_text):
    number, _ = line_of(lines, prefix)
    out = list(lines)
    out[number - 1] = new_text
    return number, "\n".join(out)


def message_cases():
    lines = lines_of(MESSAGES)
    cases = [("the tree's message table", "\n".join(lines), None)]

    def row(prefix, new_text, message):
        number, text = replaced(lines, prefix, new_text)
        cases.append((f"messages: {message}", text, f":{number}: error: {message}"))

    row("2\t", "2\tJSMSG_MORE_ARGS_NEEDED\t3\tTypeError\t{0}: At least {1} argument{2} required, but only {3} passed",
        "the format has placeholders [0, 1, 2, 3] but the entry declares 3 argument(s)")
    row("1\t", "1\tJSMSG_NOT_DEFINED\t1\tReferenceError\t{0} and {0}",
        "the format has placeholders [0, 0] but the entry declares 1 argument(s)")
    row("1\t", "1\tJSMSG_NOT_DEFINED\t11\tReferenceError\tx",
        "11 arguments are more than the limit of 10")
    row("3\t", "4\tJSMSG_INCOMPATIBLE_PROTO\t0\tTypeError\tx",
        "message number 4 out of order: expected 3")
    row("3\t", "3\tJSMSG_NOT_DEFINED\t0\tTypeError\tx", "duplicate message name 'JSMSG_NOT_DEFINED'")
    row("3\t", "3\tJSMSG_INCOMPATIBLE_PROTO\t0\tOddError\tx", "unknown exception type 'OddError'")
    row("3\t", "3\tBAD_NAME\t0\tTypeError\tx", "'BAD_NAME' is not a JSMSG_ name")
    row("3\t", "3\tJSMSG_INCOMPATIBLE_PROTO\t0\tTypeError\tbad \\q", "a backslash in a format")
    row("136\t", "136\tJSMSG_OVER_RECURSED_X\t0\tInternalError\tx", "message 136 must be JSMSG_OVER_RECURSED")
    number, _ = line_of(lines, "818\t")
    cases.append(("messages: missing rows", "\n".join(lines[:number - 1]),
                  "error: expected 819 messages, found 818"))
    return cases


def name_cases():
    lines = lines_of(NAMES)
    cases = [("the tree's common names", "\n".join(lines), None)]

    def row(prefix, new_text, message):
        number, text = replaced(lines, prefix, new_text)
        cases.append((f"names: {message}", text, f":{number}: error: {message}"))

    row("name\t0\t", 'name\t0\tabort\t"abandon"', 'common name 0 must be "abort"')
    row("name\t1\t", 'name\t1\tabort\t"add"', "duplicate identifier 'abort'")
    row("name\t1\t", 'name\t1\tadd\t"abort"', "duplicate common-name text '\"abort\"'")
    row("name\t1\t", 'name\t1\tclass\t"add"', "'class' is not a usable identifier")
    row("name\t1\t", 'name\t2\tadd\t"add"', "common-name index 2 out of order: expected 1")
    row("symbol\t13\t", 'symbol\t13\t651\t"Symbol.disposal"',
        'the description of symbol 13 must be "Symbol.dispose"')
    row("symbol\t13\t", 'symbol\t13\t650\t"Symbol.matchAll"',
        "symbol 13 must be named by common name 651")
    row("name\t116\t", 'name\t116\tempty\t"none"', 'common name 116 must be ""')
    return cases


def run_case(directory, generator, name, text, expected):
    source = os.path.join(directory, os.path.basename(generator) + ".tsv")
    with open(source, "w", encoding="utf-8") as f:
        f.write(text)
    header = os.path.join(directory, "out.h")
    data = os.path.join(directory, "out.cpp")
    run = subprocess.run([sys.executable, generator, source, header, data],
                         capture_output=True, text=True)
    if expected is None:
        if run.returncode != 0:
            print(f"{name}: refused: {run.stderr}")
            return 1
        return 0
    if run.returncode == 0 or expected not in run.stderr or source not in run.stderr:
        print(f"{name}: expected '{expected}', got status {run.returncode}: {run.stderr}")
        return 1
    return 0


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as directory:
        for generator, cases in (
            (os.path.join(VM_DIR, "GenEngineMessages.py"), message_cases()),
            (os.path.join(VM_DIR, "GenCommonNames.py"), name_cases()),
        ):
            for name, text, expected in cases:
                failures += run_case(directory, generator, name, text, expected)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
