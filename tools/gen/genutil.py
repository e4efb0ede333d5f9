"""Shared helpers for the build-time table generators.

A generator reads one data file of the tree, checks it and writes C++ into the build directory.
Every complaint names the file and line of the bad row in the form compilers use, so that editors
and build logs point at it, and the build stops.
"""

import os
import sys


class GenError(Exception):
    """A fault in a generator's input, tied to a file and (when known) a line."""

    def __init__(self, path, line, message):
        super().__init__(message)
        self.path = path
        self.line = line
        self.message = message

    def __str__(self):
        if self.line:
            return f"{self.path}:{self.line}: error: {self.message}"
        return f"{self.path}: error: {self.message}"


class Row:
    """One data row of a TSV file: its fields and where it came from."""

    __slots__ = ("path", "line", "fields")

    def __init__(self, path, line, fields):
        self.path = path
        self.line = line
        self.fields = fields

    def error(self, message):
        return GenError(self.path, self.line, message)

    def __getitem__(self, index):
        return self.fields[index]

    def __len__(self):
        return len(self.fields)


def read_tsv(path, min_fields, max_fields=None):
    """Reads a tab-separated table. Blank lines and lines starting with '#' are skipped; every
    other line must have between min_fields and max_fields fields (max defaults to min), none of
    them empty or padded with blanks. Returns a list of Row."""
    if max_fields is None:
        max_fields = min_fields
    rows = []
    try:
        with open(path, encoding="utf-8", newline="") as f:
            text = f.read()
    except OSError as e:
        raise GenError(path, 0, f"cannot read: {e.strerror}")
    except UnicodeDecodeError as e:
        raise GenError(path, 0, f"not UTF-8: {e.reason}")
    for number, raw in enumerate(text.split("\n"), start=1):
        line = raw[:-1] if raw.endswith("\r") else raw
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        fields = line.split("\t")
        if not min_fields <= len(fields) <= max_fields:
            want = str(min_fields) if min_fields == max_fields else f"{min_fields} to {max_fields}"
            raise GenError(path, number, f"expected {want} tab-separated fields, found {len(fields)}")
        for index, field in enumerate(fields, start=1):
            if not field:
                raise GenError(path, number, f"field {index} is empty")
            if field != field.strip():
                raise GenError(path, number, f"field {index} has leading or trailing blanks")
        rows.append(Row(path, number, fields))
    return rows


def parse_int(row, index, what, bits=32):
    """Parses a decimal or 0x-prefixed hexadecimal unsigned field of at most `bits` bits."""
    text = row[index]
    try:
        value = int(text, 16) if text.lower().startswith("0x") else int(text, 10)
    except ValueError:
        raise row.error(f"{what} '{text}' is not a number")
    if value < 0 or value >= (1 << bits):
        raise row.error(f"{what} '{text}' does not fit in {bits} unsigned bits")
    return value


class UniqueIndex:
    """Remembers keys with the row that introduced them and rejects a second use."""

    def __init__(self, what):
        self.what = what
        self.rows = {}

    def add(self, key, row, shown=None):
        first = self.rows.get(key)
        if first is not None:
            raise row.error(
                f"duplicate {self.what} '{shown if shown is not None else key}' "
                f"(first at line {first.line})")
        self.rows[key] = row

    def __contains__(self, key):
        return key in self.rows

    def get(self, key):
        return self.rows.get(key)


def write_if_changed(path, text):
    """Writes text to path only when the contents differ, so that unchanged outputs keep their
    time stamps and dependants are not rebuilt."""
    try:
        with open(path, encoding="utf-8", newline="") as f:
            if f.read() == text:
                return False
    except OSError:
        pass
    directory = os.path.dirname(path)
    if directory:
        os.makedirs(directory, exist_ok=True)
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    os.replace(temporary, path)
    return True


def banner(source, generator):
    """The first lines of every generated C++ file."""
    return (f"// Generated from {os.path.basename(source)} by {os.path.basename(generator)}. "
            "Do not edit.\n")


def run(main):
    """Runs main(argv) and turns a GenError into a compiler-style message and exit status 1."""
    try:
        status = main(sys.argv[1:])
    except GenError as e:
        print(str(e), file=sys.stderr)
        sys.exit(1)
    sys.exit(status or 0)
