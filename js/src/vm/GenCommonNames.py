#!/usr/bin/env python3
"""Turns the common-names table into the common-name and well-known-symbol numbers and the
constant source records that runtime start-up atomizes.

usage: GenCommonNames.py CommonNames.tsv HEADER.h DATA.cpp

Rows are `name<TAB>index<TAB>identifier<TAB>"text"` (the common names, dense from 0) and
`symbol<TAB>code<TAB>property-name index<TAB>"description"` (the well-known symbols, dense from 0).
Each source record carries the text's length and its precomputed atom hash.
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "gen"))
import genutil  # noqa: E402

IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
# Identifiers become enumerators: C++ keywords and the C library's macros are refused.
RESERVED = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export extern
false float for friend goto if inline int long mutable namespace new noexcept not not_eq nullptr
operator or or_eq private protected public register reinterpret_cast requires return short signed
sizeof static static_assert static_cast struct switch template this thread_local throw true try
typedef typeid typename union unsigned using virtual void volatile wchar_t while xor xor_eq
NULL EOF errno assert stdin stdout stderr
""".split())
NAME_COUNT = 653
SYMBOL_COUNT = 15
# Indices other code relies on without going through the generated names.
FIXED_NAMES = {0: "abort", 116: "", 356: "out of memory", 534: "undefined", 542: "Null",
               543: "Object"}
TYPEOF_FIRST = 534
CLASS_NAME_FIRST = 542
SYMBOL_NAME_FIRST = 638
FIXED_SYMBOLS = {1: "Symbol.iterator", 13: "Symbol.dispose"}


def atom_hash(text):
    """h = (rotl(h, 5) ^ unit) * 0x9E3779B9 over the code units, modulo 2^32."""
    h = 0
    for c in text:
        h = ((((h << 5) | (h >> 27)) & 0xFFFFFFFF) ^ ord(c)) * 0x9E3779B9 & 0xFFFFFFFF
    return h


def quoted_text(row, index):
    quoted = row[index]
    if len(quoted) < 2 or quoted[0] != '"' or quoted[-1] != '"' or '"' in quoted[1:-1]:
        raise row.error(f"the text {quoted} must be written between one pair of double quotes")
    text = quoted[1:-1]
    if any(ord(c) < 0x20 or ord(c) > 0x7E or c == "\\" for c in text):
        raise row.error("texts are printable ASCII without backslashes")
    return text


def parse(source):
    rows = genutil.read_tsv(source, 4)
    identifiers = genutil.UniqueIndex("identifier")
    texts = genutil.UniqueIndex("common-name text")
    names = []
    symbols = []
    for row in rows:
        kind = row[0]
        if kind == "name":
            if symbols:
                raise row.error("common names come before the symbols")
            index = genutil.parse_int(row, 1, "common-name index")
            if index != len(names):
                raise row.error(f"common-name index {index} out of order: expected {len(names)}")
            ident = row[2]
            if not IDENTIFIER.match(ident) or ident in RESERVED:
                raise row.error(f"'{ident}' is not a usable identifier")
            identifiers.add(ident, row)
            text = quoted_text(row, 3)
            texts.add(text, row, f'"{text}"')
            names.append((row, ident, text))
        elif kind == "symbol":
            if len(row) != 4:
                raise row.error("a symbol row has four fields")
            code = genutil.parse_int(row, 1, "symbol code")
            if code != len(symbols):
                raise row.error(f"symbol code {code} out of order: expected {len(symbols)}")
            prop = genutil.parse_int(row, 2, "property-name index")
            description = quoted_text(row, 3)
            symbols.append((row, code, prop, description))
        else:
            raise row.error(f"unknown row kind '{kind}'")
    if len(names) != NAME_COUNT:
        raise genutil.GenError(source, 0, f"expected {NAME_COUNT} common names, found {len(names)}")
    if len(symbols) != SYMBOL_COUNT:
        raise genutil.GenError(source, 0, f"expected {SYMBOL_COUNT} symbols, found {len(symbols)}")
    for index, text in FIXED_NAMES.items():
        if names[index][2] != text:
            raise names[index][0].error(f'common name {index} must be "{text}"')
    for row, code, prop, description in symbols:
        if prop != SYMBOL_NAME_FIRST + code:
            raise row.error(f"symbol {code} must be named by common name {SYMBOL_NAME_FIRST + code}")
        if description != "Symbol." + names[prop][2]:
            raise row.error(f'the description of symbol {code} must be "Symbol.{names[prop][2]}"')
        if code in FIXED_SYMBOLS and description != FIXED_SYMBOLS[code]:
            raise row.error(f'symbol {code} must be "{FIXED_SYMBOLS[code]}"')
    return names, symbols


def header(source, names, symbols):
    lines = [genutil.banner(source, __file__),
             "#ifndef JS_SRC_VM_COMMONNAMES_H_",
             "#define JS_SRC_VM_COMMONNAMES_H_",
             "",
             "#include <stdint.h>",
             "",
             "namespace js {",
             "",
             "// Indices into the runtime's common-names table; the descriptions of the well-known",
             "// symbols follow the names, at kCommonNameCount + code.",
             "namespace cn {",
             "enum : uint32_t {"]
    for index, (_, ident, text) in enumerate(names):
        lines.append(f"  {ident} = {index},")
    lines += ["};",
              "}  // namespace cn",
              "",
              f"constexpr uint32_t kCommonNameCount = {len(names)};",
              f"constexpr uint32_t kWellKnownSymbolCount = {len(symbols)};",
              "constexpr uint32_t kCommonNamesTableLength = kCommonNameCount + kWellKnownSymbolCount;",
              f"constexpr uint32_t kTypeofNameFirst = {TYPEOF_FIRST};",
              f"constexpr uint32_t kClassNameFirst = {CLASS_NAME_FIRST};",
              f"constexpr uint32_t kSymbolNameFirst = {SYMBOL_NAME_FIRST};",
              "",
              "// JS::SymbolCode of the well-known symbols.",
              "enum class WellKnownSymbolCode : uint32_t {"]
    for _, code, prop, _ in symbols:
        lines.append(f"  {names[prop][1]} = {code},")
    lines += ["};",
              "",
              "// One constant record per common name and symbol description: what start-up atomizes.",
              "struct CommonNameSource {",
              "  uint32_t length;",
              "  uint32_t hash;",
              "  const char* text;",
              "};",
              "extern const CommonNameSource kCommonNameSources[kCommonNamesTableLength];",
              "",
              "}  // namespace js",
              "",
              "#endif  // JS_SRC_VM_COMMONNAMES_H_",
              ""]
    return "\n".join(lines)


def data(source, names, symbols):
    lines = [genutil.banner(source, __file__),
             '#include "js/src/vm/CommonNames.h"',
             "",
             "namespace js {",
             "",
             "const CommonNameSource kCommonNameSources[kCommonNamesTableLength] = {"]
    texts = [text for _, _, text in names] + [d for _, _, _, d in symbols]
    for text in texts:
        escaped = text.replace("?", "\\?")
        lines.append(f'    {{{len(text)}, 0x{atom_hash(text):08X}u, "{escaped}"}},')
    lines += ["};", "", "}  // namespace js", ""]
    return "\n".join(lines)


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    source, header_path, data_path = argv
    names, symbols = parse(source)
    genutil.write_if_changed(header_path, header(source, names, symbols))
    genutil.write_if_changed(data_path, data(source, names, symbols))
    return 0


if __name__ == "__main__":
    genutil.run(main)
