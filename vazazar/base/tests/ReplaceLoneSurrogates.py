#!/usr/bin/env python3
"""Rewrites a JSON file in place so that escaped lone surrogates ("\\ud900" without a partner),
which the JSON reader refuses, become "\\ufffd". Rows that hold them expect a failure either way.

Usage: ReplaceLoneSurrogates.py <file.json>
"""
import re
import sys

PATTERN = re.compile(r"\\u[dD][89abAB][0-9a-fA-F]{2}(?!\\u[dD][c-fC-F][0-9a-fA-F]{2})|"
                     r"(?<![0-9a-fA-F]{2})(?<!\\u[dD][89abAB])\\u[dD][c-fC-F][0-9a-fA-F]{2}")


def main(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    fixed = PATTERN.sub(r"\\ufffd", text)
    if fixed != text:
        with open(path, "w", encoding="utf-8") as f:
            f.write(fixed)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
