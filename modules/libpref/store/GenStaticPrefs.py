#!/usr/bin/env python3
"""Turns StaticPrefList.tsv into the static preferences' C++: the mirror variables with constant
initial values, their accessors, the flat accessors of the exported rows, and the row table that
InitDefaults, RegisterAlwaysMirrors, the once load and export and InitFromSharedMap walk in table
order (never re-sorted), with the clear list of the locked string mirrors.

Usage: GenStaticPrefs.py LIST HEADER DATA COUNT...
Each COUNT is TYPE=ALWAYS/ONCE/NEVER (bool, int, float, string) or STORAGE=N (the always rows
of that storage); the table must hold exactly these numbers.
"""

import math
import os
import re
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tools", "gen"))
import genutil  # noqa: E402

TYPES = ("bool", "int", "float", "string")
POLICIES = ("always", "once", "never")
STORAGES = {
    "Bool8": "bool",
    "AtomicBool32": "bool",
    "SeqCstBool32": "bool",
    "Int32": "int",
    "Float32": "float",
    "AtomicFloat32": "float",
    "LockedString": "string",
}
ONCE_STORAGES = ("Bool8", "Int32", "Float32")
NAME_RE = re.compile(r"^[A-Za-z][A-Za-z0-9_.\-]*$")
CPP_TYPES = {
    "Bool8": "std::atomic<bool>",
    "AtomicBool32": "std::atomic<uint32_t>",
    "SeqCstBool32": "std::atomic<uint32_t>",
    "Int32": "std::atomic<int32_t>",
    "Float32": "std::atomic<float>",
    "AtomicFloat32": "std::atomic<float>",
    "LockedString": "LockedStringMirror",
}
VALUE_TYPES = {"bool": "bool", "int": "int32_t", "float": "float"}


def identifier(name):
    return name.replace(".", "_").replace("-", "_")


def parse_default(row, type_, text):
    if type_ == "bool":
        if text not in ("true", "false"):
            raise row.error(f"bool default '{text}' is neither true nor false")
        return text == "true"
    if type_ == "int":
        if not re.fullmatch(r"-?[0-9]+", text):
            raise row.error(f"int default '{text}' is not a decimal integer")
        value = int(text)
        if not -(1 << 31) <= value < (1 << 31):
            raise row.error(f"int default '{text}' does not fit in 32 signed bits")
        return value
    if type_ == "float":
        try:
            value = float(text)
        except ValueError:
            raise row.error(f"float default '{text}' is not a number")
        if not math.isfinite(value) or not re.fullmatch(r"-?[0-9]+(\.[0-9]+)?", text):
            raise row.error(f"float default '{text}' is not a plain decimal number")
        if abs(value) > 3.4028234663852886e38:
            raise row.error(f"float default '{text}' does not fit in a 32-bit float")
        return value
    if text == "empty":
        return ""
    if len(text) < 2 or not text.startswith('"') or not text.endswith('"'):
        raise row.error(f"string default {text} must be quoted or 'empty'")
    inner = text[1:-1]
    if '"' in inner or "\\" in inner or not inner.isascii() or not inner.isprintable():
        raise row.error(f"string default {text} holds a quote, a backslash or a control byte")
    return inner


def parse_counts(args):
    policy_counts = {}
    storage_counts = {}
    for arg in args:
        key, _, value = arg.partition("=")
        if key in TYPES:
            parts = value.split("/")
            if len(parts) != 3:
                raise genutil.GenError("<command line>", 0, f"bad count '{arg}'")
            policy_counts[key] = tuple(int(p) for p in parts)
        elif key in STORAGES:
            storage_counts[key] = int(value)
        else:
            raise genutil.GenError("<command line>", 0, f"unknown count '{arg}'")
    return policy_counts, storage_counts


def read_rows(path):
    rows = genutil.read_tsv(path, 8)
    names = genutil.UniqueIndex("preference name")
    identifiers = genutil.UniqueIndex("identifier")
    result = []
    groups = genutil.UniqueIndex("group (a group's rows stay together)")
    previous_group = None
    for index, row in enumerate(rows, start=1):
        order, group, name, type_, policy, storage, default, flat = row.fields
        if order != str(index):
            raise row.error(f"order {order} out of sequence (expected {index})")
        if not NAME_RE.match(name) or ".." in name or name.endswith("."):
            raise row.error(f"'{name}' is not a dotted preference name")
        if name.split(".", 1)[0] != group:
            raise row.error(f"'{name}' is not in group '{group}'")
        if group != previous_group:
            groups.add(group, row)
            previous_group = group
        names.add(name, row)
        identifiers.add(identifier(name), row)
        if type_ not in TYPES:
            raise row.error(f"unknown type '{type_}'")
        if policy not in POLICIES:
            raise row.error(f"unknown mirror policy '{policy}'")
        if policy == "never":
            if storage != "-":
                raise row.error("a row without a mirror has storage '-'")
        else:
            if STORAGES.get(storage) != type_:
                raise row.error(f"storage '{storage}' does not hold a {type_}")
            if policy == "once" and storage not in ONCE_STORAGES:
                raise row.error(f"once rows are Bool8, Int32 or Float32, not {storage}")
        if type_ == "string" and policy == "always" and storage != "LockedString":
            raise row.error("string rows are LockedString or never")
        if flat not in ("yes", "-"):
            raise row.error(f"flat accessor '{flat}' is neither yes nor -")
        if flat == "yes" and policy == "never":
            raise row.error("a flat accessor needs a mirror")
        value = parse_default(row, type_, default)
        result.append((row, name, type_, policy, storage, value, flat == "yes"))
    return rows, result


def check_counts(path, rows, policy_counts, storage_counts):
    for type_ in TYPES:
        have = tuple(sum(1 for r in rows if r[2] == type_ and r[3] == p) for p in POLICIES)
        want = policy_counts.get(type_)
        if want is not None and have != want:
            raise genutil.GenError(
                path, 0, f"{type_} rows always/once/never are {'/'.join(map(str, have))}, "
                f"expected {'/'.join(map(str, want))}")
    for storage, want in storage_counts.items():
        have = sum(1 for r in rows if r[3] == "always" and r[4] == storage)
        if have != want:
            raise genutil.GenError(path, 0,
                                   f"{have} always rows of storage {storage}, expected {want}")


def c_string(text):
    return '"' + text + '"'


def float_literal(value):
    # The nearest 32-bit float, written so that the compiler reads back the same bits.
    single = struct.unpack("<f", struct.pack("<f", value))[0]
    return repr(single) + "f"


def initialiser(type_, value):
    if type_ == "bool":
        return "true" if value else "false"
    if type_ == "int":
        return "(-2147483647 - 1)" if value == -(1 << 31) else str(value)
    return float_literal(value)


def mirror_init(storage, type_, value):
    if storage in ("AtomicBool32", "SeqCstBool32"):
        return "1u" if value else "0u"
    return initialiser(type_, value)


def generate(source, generator, rows):
    header = [genutil.banner(source, generator)]
    header.append("#ifndef MODULES_LIBPREF_STORE_STATICPREFLIST_H_\n"
                  "#define MODULES_LIBPREF_STORE_STATICPREFLIST_H_\n\n"
                  "#include <stdint.h>\n\n#include <atomic>\n\n"
                  '#include "modules/libpref/store/StaticPrefMirrors.h"\n\n')
    header.append(f"constexpr uint32_t kStaticPrefCount = {len(rows)};\n")
    once = [r for r in rows if r[3] == "once"]
    locked = [r for r in rows if r[4] == "LockedString"]
    header.append(f"constexpr uint32_t kStaticPrefOnceCount = {len(once)};\n")
    header.append(f"constexpr uint32_t kStaticPrefLockedStringCount = {len(locked)};\n\n")
    header.append("namespace StaticPrefMirrors {\n\n")
    data = [genutil.banner(source, generator)]
    data.append('#include "modules/libpref/store/StaticPrefList.h"\n\n#include "kelcom/strings/bqTSubstring.h"\n\n'
                "namespace StaticPrefMirrors {\n\n")
    flats = []
    for row, name, type_, policy, storage, value, flat in rows:
        if policy == "never":
            continue
        ident = identifier(name)
        var = f"gStaticMirror_{ident}"
        cpp = CPP_TYPES[storage]
        header.append(f"extern {cpp} {var};\n")
        if storage == "LockedString":
            data.append(f"constinit {cpp} {var};\n")
            header.append(f"// {name}\ninline void {ident}(bqACString& aValue) "
                          f"{{ {var}.Get(aValue); }}\n")
            if flat:
                flats.append((name, ident, None))
            continue
        data.append(f"constinit {cpp} {var}{{{mirror_init(storage, type_, value)}}};\n")
        vt = VALUE_TYPES[type_]
        if storage in ("SeqCstBool32", "AtomicFloat32"):
            load = f"{var}.load(std::memory_order_seq_cst)"
        else:
            load = f"{var}.load(std::memory_order_relaxed)"
        if storage in ("AtomicBool32", "SeqCstBool32"):
            load = f"{load} != 0"
        ensure = "EnsureOnceValuesLoaded();\n  " if policy == "once" else ""
        header.append(f"// {name}\ninline {vt} {ident}() {{\n  {ensure}return {load};\n}}\n")
        if flat:
            flats.append((name, ident, vt))
    header.append("\n}  // namespace StaticPrefMirrors\n\n")
    header.append("// Flat accessors for code outside the engine's own classes.\n")
    data.append("\n}  // namespace StaticPrefMirrors\n\n")
    header.append('extern "C" {\n')
    data.append('extern "C" {\n')
    for name, ident, vt in flats:
        if vt is None:
            # Appends the value behind what the caller's string holds.
            header.append(f"void StaticPrefMirrors_{ident}(bqACString& aResult);\n")
            data.append(f"void StaticPrefMirrors_{ident}(bqACString& aResult) {{\n"
                        f"  StaticPrefMirrors::gStaticMirror_{ident}.AppendTo(aResult);\n}}\n")
        else:
            header.append(f"{vt} StaticPrefMirrors_{ident}();\n")
            data.append(f"{vt} StaticPrefMirrors_{ident}() {{ return StaticPrefMirrors::{ident}(); }}\n")
    header.append('}  // extern "C"\n')
    data.append('}  // extern "C"\n')
    header.append(f"\nconstexpr uint32_t kStaticPrefFlatAccessorCount = {len(flats)};\n")
    header.append("\n#endif  // MODULES_LIBPREF_STORE_STATICPREFLIST_H_\n")

    data.append("\nnamespace StaticPrefMirrors {\n\nconst StaticPrefRow kStaticPrefRows[] = {\n")
    kinds = {"bool": "Bool", "int": "Int", "float": "Float", "string": "String"}
    for row, name, type_, policy, storage, value, flat in rows:
        mirror = "nullptr" if policy == "never" else f"&gStaticMirror_{identifier(name)}"
        storage_name = "None" if policy == "never" else storage
        if type_ == "string":
            default = f".mString = {c_string(value)}"
        elif type_ == "float":
            default = f".mFloat = {float_literal(value)}"
        elif type_ == "int":
            default = f".mInt = {initialiser(type_, value)}"
        else:
            default = f".mBool = {initialiser(type_, value)}"
        once_name = f'"$$${name}$$$"' if policy == "once" else "nullptr"
        data.append(f'    {{"{name}", {once_name}, {len(name)}, StaticPrefType::{kinds[type_]}, '
                    f"MirrorPolicy::{policy.capitalize()}, MirrorStorage::{storage_name}, "
                    f"{mirror}, {{{default}}}}},\n")
    data.append("};\n")
    data.append(f"static_assert(sizeof(kStaticPrefRows) / sizeof(kStaticPrefRows[0]) == "
                f"kStaticPrefCount);\n\n")
    data.append("LockedStringMirror* const kLockedStringMirrors[] = {\n")
    for r in locked:
        data.append(f"    &gStaticMirror_{identifier(r[1])},\n")
    data.append("};\n\n}  // namespace StaticPrefMirrors\n")
    return "".join(header), "".join(data)


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    source, header_path, data_path = argv[:3]
    policy_counts, storage_counts = parse_counts(argv[3:])
    _, rows = read_rows(source)
    check_counts(source, rows, policy_counts, storage_counts)
    header, data = generate(source, __file__, rows)
    genutil.write_if_changed(header_path, header)
    genutil.write_if_changed(data_path, data)
    return 0


if __name__ == "__main__":
    genutil.run(main)
