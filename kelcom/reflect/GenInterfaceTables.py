#!/usr/bin/env python3
"""Compiles interface declarations (.kelidl) into the constant interface-information tables.

Usage: GenInterfaceTables.py INPUT.kelidl OUTPUT.cpp SET_NAME [--register]

The declaration language, one item per line ('#' starts a comment):

    interface NAME {IID} [: PARENT] [native] [function] [mainprocess]
      method NAME(PARAMS) [context] [optargc] [symbol=N]
      getter NAME(PARAMS) [context]          attribute getter
      setter NAME(PARAMS) [context]          attribute setter
      noscript NAME(PARAMS)                  keeps its slot, hidden from scripts
      hidden NAME                            an empty record that only keeps its slot
      const NAME = VALUE                     a negative VALUE makes a signed constant

PARAMS is a comma-separated list of "[in|out|inout] [optional] [retval] TYPE". TYPE is a tag name
(Int8 ... Array, see kTags), with arguments for the tags that take them: Interface(NAME),
InterfaceByID(ARG), LegacyArray(ARG, TYPE), Array(TYPE), SizedCharPointer(ARG),
SizedWideCharPointer(ARG), DOMObject(INDEX). A retval parameter must come last; the method then
has a return value. Interfaces are listed parents first; the root has no parent.

The output defines the tables of one bqKELTTableSet named SET_NAME; with --register the set adds
itself to the sets that record lookups search (used for test sets).
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "gen"))
import genutil  # noqa: E402
from genutil import GenError  # noqa: E402

kTags = {
    "Int8": 0, "Int16": 1, "Int32": 2, "Int64": 3, "Uint8": 4, "Uint16": 5, "Uint32": 6,
    "Uint64": 7, "Float": 8, "Double": 9, "Bool": 10, "Char": 11, "WideChar": 12, "Void": 13,
    "IDPointer": 14, "CharPointer": 15, "WideCharPointer": 16, "Interface": 17,
    "InterfaceByID": 18, "LegacyArray": 19, "SizedCharPointer": 20, "SizedWideCharPointer": 21,
    "DOMObject": 22, "Promise": 23, "UTF8String": 24, "NarrowString": 25, "WideString": 26,
    "IDValue": 27, "JSValue": 28, "Array": 29,
}
kBuckets = 512
kMaxParams = 14
kFnvBasis = 0x811C9DC5


def fnv1a(data, basis=kFnvBasis):
    h = basis
    for byte in data:
        h = ((h ^ byte) * 0x01000193) & 0xFFFFFFFF
    return h


class Type:
    def __init__(self, tag, data1=0, data2=0, element=None, interface=None):
        self.tag = tag
        self.data1 = data1
        self.data2 = data2
        self.element = element  # element Type of the array tags
        self.interface = interface  # interface name of Interface


class Param:
    def __init__(self, type_, is_in, is_out, optional):
        self.type = type_
        self.is_in = is_in
        self.is_out = is_out
        self.optional = optional


class Method:
    def __init__(self, line, name, kind, params, flags, symbol):
        self.line = line
        self.name = name
        self.kind = kind
        self.params = params
        self.flags = flags
        self.symbol = symbol


class Interface:
    def __init__(self, line, name, iid, parent, flags):
        self.line = line
        self.name = name
        self.iid = iid
        self.parent = parent
        self.flags = flags
        self.methods = []
        self.constants = []
        self.index = None


def split_args(text):
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def parse_type(path, line, text):
    m = re.fullmatch(r"(\w+)(?:\((.*)\))?", text.strip())
    if not m or m.group(1) not in kTags:
        raise GenError(path, line, f"unknown type '{text}'")
    name, args = m.group(1), split_args(m.group(2) or "")
    tag = kTags[name]

    def number(arg, bits=8):
        if not re.fullmatch(r"\d+", arg) or int(arg) >= (1 << bits):
            raise GenError(path, line, f"'{arg}' is not a {bits}-bit number in '{text}'")
        return int(arg)

    want = {"Interface": 1, "InterfaceByID": 1, "LegacyArray": 2, "Array": 1,
            "SizedCharPointer": 1, "SizedWideCharPointer": 1, "DOMObject": 1}.get(name, 0)
    if len(args) != want:
        raise GenError(path, line, f"type {name} takes {want} argument(s)")
    if name == "Interface":
        return Type(tag, interface=args[0])
    if name in ("InterfaceByID", "SizedCharPointer", "SizedWideCharPointer"):
        return Type(tag, data1=number(args[0]))
    if name == "LegacyArray":
        return Type(tag, data1=number(args[0]), element=parse_type(path, line, args[1]))
    if name == "Array":
        return Type(tag, element=parse_type(path, line, args[0]))
    if name == "DOMObject":
        value = number(args[0], 16)
        return Type(tag, data1=value >> 8, data2=value & 0xFF)
    return Type(tag)


def parse_param(path, line, text):
    words = text.split()
    is_in, is_out, optional, retval = False, False, False, False
    while words and words[0] in ("in", "out", "inout", "optional", "retval"):
        word = words.pop(0)
        if word in ("in", "inout"):
            is_in = True
        if word in ("out", "inout", "retval"):
            is_out = True
        optional |= word == "optional"
        retval |= word == "retval"
    if not words:
        raise GenError(path, line, f"parameter '{text}' has no type")
    if not (is_in or is_out):
        is_in = True
    return Param(parse_type(path, line, " ".join(words)), is_in, is_out, optional), retval


def parse(path):
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
    except OSError as e:
        raise GenError(path, 0, f"cannot read: {e.strerror}")
    interfaces, by_name, by_iid = [], {}, {}
    current = None
    for number, raw in enumerate(lines, start=1):
        text = raw.split("#", 1)[0].rstrip()
        if not text.strip():
            continue
        m = re.fullmatch(r"interface\s+(\w+)\s+\{([0-9a-fA-F-]{36})\}(?:\s*:\s*(\w+))?((?:\s+\w+)*)",
                         text.strip())
        if m:
            name, iid, parent, flags = m.group(1), m.group(2).lower(), m.group(3), m.group(4).split()
            for flag in flags:
                if flag not in ("native", "function", "mainprocess"):
                    raise GenError(path, number, f"unknown interface flag '{flag}'")
            if name in by_name:
                raise GenError(path, number, f"duplicate interface '{name}' "
                               f"(first at line {by_name[name].line})")
            if iid in by_iid:
                raise GenError(path, number, f"interface ID of '{name}' is already used by "
                               f"'{by_iid[iid].name}'")
            if parent is not None and parent not in by_name:
                raise GenError(path, number, f"parent '{parent}' of '{name}' is not declared "
                               "before it")
            if parent is None and interfaces:
                raise GenError(path, number, f"only the first interface may have no parent")
            if not re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}",
                                iid):
                raise GenError(path, number, f"malformed interface ID '{iid}'")
            current = Interface(number, name, iid, parent, set(flags))
            interfaces.append(current)
            by_name[name] = current
            by_iid[iid] = current
            continue
        if current is None:
            raise GenError(path, number, "member outside an interface")
        m = re.fullmatch(r"const\s+(\w+)\s*=\s*(-?(?:0x[0-9a-fA-F]+|\d+))", text.strip())
        if m:
            value = int(m.group(2), 0)
            if not -(1 << 31) <= value < (1 << 32):
                raise GenError(path, number, f"constant {m.group(1)} does not fit in 32 bits")
            current.constants.append((m.group(1), value))
            continue
        m = re.fullmatch(r"hidden\s+(\w+)", text.strip())
        if m:
            current.methods.append(Method(number, m.group(1), "hidden", [], set(), None))
            continue
        m = re.fullmatch(r"(method|getter|setter|noscript)\s+(\w+)\((.*)\)((?:\s+[\w=]+)*)",
                         text.strip())
        if not m:
            raise GenError(path, number, f"cannot read '{text.strip()}'")
        kind, name, params_text, modifiers = m.groups()
        params, has_retval, symbol, flags = [], False, None, set()
        for item in split_args(params_text):
            param, retval = parse_param(path, number, item)
            if has_retval:
                raise GenError(path, number, "the retval parameter must be the last")
            has_retval = retval
            params.append(param)
        for modifier in modifiers.split():
            if modifier in ("context", "optargc"):
                flags.add(modifier)
            elif modifier.startswith("symbol="):
                symbol = int(modifier[7:])
                if not 0 <= symbol <= 14:
                    raise GenError(path, number, f"symbol code {symbol} is not 0 to 14")
            else:
                raise GenError(path, number, f"unknown modifier '{modifier}'")
        if has_retval:
            flags.add("retval")
        if len(params) > kMaxParams:
            raise GenError(path, number, f"{name} has {len(params)} parameters; at most "
                           f"{kMaxParams} fit the stub dispatcher")
        for param in params:
            for t in (param.type, param.type.element):
                if t is not None and t.tag in (18, 19, 20, 21) and t.data1 >= len(params):
                    raise GenError(path, number, f"{name}: argument number {t.data1} is past "
                                   "the parameter list")
        current.methods.append(Method(number, name, kind, params, flags, symbol))
    if not interfaces:
        raise GenError(path, 0, "no interfaces")
    return interfaces, by_name


def place(keys, count, what, path):
    """Finds the two-level hash bases so that every key lands on its own slot."""
    buckets = {}
    for key in keys:
        buckets.setdefault(fnv1a(key) % kBuckets, []).append(key)
    bases = [0] * kBuckets
    slots = [None] * count
    for bucket, members in sorted(buckets.items(), key=lambda item: -len(item[1])):
        for base in range(1 << 16):
            chosen = [fnv1a(key, base) % count for key in members]
            if len(set(chosen)) == len(chosen) and all(slots[s] is None for s in chosen):
                for key, s in zip(members, chosen):
                    slots[s] = key
                bases[bucket] = base
                break
        else:
            raise GenError(path, 0, f"no hash base places the {what} of bucket {bucket}")
    return bases, slots


def iid_bytes(iid):
    parts = iid.split("-")
    m0, m1, m2 = int(parts[0], 16), int(parts[1], 16), int(parts[2], 16)
    rest = bytes.fromhex(parts[3] + parts[4])
    return m0.to_bytes(4, "little") + m1.to_bytes(2, "little") + m2.to_bytes(2, "little") + rest


def generate(path, out_path, set_name, register):
    interfaces, by_name = parse(path)
    count = len(interfaces)
    if count > 16383:
        raise GenError(path, 0, f"{count} interfaces exceed the 14-bit parent link")

    keys = {iid_bytes(i.iid): i for i in interfaces}
    id_bases, id_slots = place(list(keys), count, "interface IDs", path)
    order = [keys[k] for k in id_slots]
    for index, iface in enumerate(order):
        iface.index = index
    names = {i.name.encode(): i for i in interfaces}
    name_bases, name_slots = place(list(names), count, "interface names", path)

    def total_methods(iface):
        own = len(iface.methods)
        return own + (total_methods(by_name[iface.parent]) if iface.parent else 0)

    def total_constants(iface):
        own = len(iface.constants)
        return own + (total_constants(by_name[iface.parent]) if iface.parent else 0)

    strings, string_offsets = bytearray(), {}

    def string(text):
        if text not in string_offsets:
            string_offsets[text] = len(strings)
            strings.extend(text.encode() + b"\0")
        return string_offsets[text]

    extra_types, params = [], []

    def type_bytes(t, direction_bits):
        data1, data2 = t.data1, t.data2
        if t.tag == 17:
            target = by_name.get(t.interface)
            datum = target.index + 1 if target else 0
            data1, data2 = datum >> 8, datum & 0xFF
        elif t.tag in (19, 29):
            element = type_bytes(t.element, 0)
            if element in extra_types:
                position = extra_types.index(element)
            else:
                position = len(extra_types)
                extra_types.append(element)
            if t.tag == 19:
                if position > 255:
                    raise GenError(path, 0, "more than 256 extra types for legacy arrays")
                data2 = position
            else:
                data1, data2 = position >> 8, position & 0xFF
        return (t.tag | direction_bits, data1, data2)

    methods, constants, records = [], [], []
    for iface in order:
        name_offset = string(iface.name)
        first_method = len(methods)
        for method in iface.methods:
            flags = 0
            if method.kind == "hidden":
                methods.append((0, 0, 0, 0, f"{iface.name}::{method.name}"))
                continue
            flags |= {"getter": 1, "setter": 2}.get(method.kind, 0)
            if method.kind != "noscript":
                flags |= 4
            if "optargc" in method.flags:
                flags |= 8
            if "context" in method.flags:
                flags |= 16
            if "retval" in method.flags:
                flags |= 32
            if method.symbol is not None:
                flags |= 64
            run = [type_bytes(p.type, (32 if p.is_in else 0) | (64 if p.is_out else 0) |
                              (128 if p.optional else 0)) for p in method.params]
            first_param = 0
            if run:
                # Share a run with an earlier identical one.
                for start in range(len(params) - len(run) + 1):
                    if params[start:start + len(run)] == run:
                        first_param = start
                        break
                else:
                    first_param = len(params)
                    params.extend(run)
            name = method.symbol if method.symbol is not None else string(method.name)
            methods.append((name, first_param, len(run), flags, f"{iface.name}::{method.name}"))
        first_constant = len(constants)
        for cname, value in iface.constants:
            offset = string(cname)
            signed = value < 0
            constants.append((offset | (0x80000000 if signed else 0), value & 0xFFFFFFFF, cname))
        parent = by_name[iface.parent].index + 1 if iface.parent else 0
        mc, cc = total_methods(iface), total_constants(iface)
        if mc > 255 or cc > 255:
            raise GenError(path, iface.line, f"{iface.name} has more than 255 methods or constants")
        if first_method > 0xFFFF or first_constant > 0x3FFF or len(params) > 0xFFFF:
            raise GenError(path, iface.line, "the tables outgrow their 16-bit indexes")
        parent_word = parent | (0x4000 if "native" in iface.flags else 0) | \
            (0x8000 if "mainprocess" in iface.flags else 0)
        constant_word = first_constant | (0x4000 if "function" in iface.flags else 0)
        records.append((iface, name_offset, parent_word, first_method, constant_word, mc, cc))

    slots_by_name = [names[k].index for k in name_slots]

    out = [genutil.banner(path, __file__), '#include "kelcom/reflect/bqKELTInfo.h"\n\n',
           "namespace {\n\n"]

    def iid_init(iid):
        p = iid.split("-")
        tail = bytes.fromhex(p[3] + p[4])
        return "{0x%s, 0x%s, 0x%s, {%s}}" % (p[0], p[1], p[2],
                                              ", ".join("0x%02x" % b for b in tail))

    out.append("const bqKELTInterfaceRecord kInterfaces[] = {\n")
    for iface, name_offset, parent_word, first_method, constant_word, mc, cc in records:
        out.append(f"    {{{iid_init(iface.iid)}, {name_offset}, 0x{parent_word:04x}, "
                   f"{first_method}, 0x{constant_word:04x}, {mc}, {cc}}},  // {iface.index} "
                   f"{iface.name}\n")
    out.append("};\n\n")
    out.append("const bqKELTMethodRecord kMethods[] = {\n")
    for name, first, n, flags, label in methods:
        out.append(f"    {{{name}, {first}, {n}, 0x{flags:02x}}},  // {label}\n")
    if not methods:
        out.append("    {0, 0, 0, 0},\n")
    out.append("};\n\n")

    def type_list(name, items):
        out.append(f"const bqKELTType {name}[] = {{\n")
        for b0, d1, d2 in items:
            out.append(f"    {{0x{b0:02x}, {d1}, {d2}}},\n")
        if not items:
            out.append("    {0, 0, 0},\n")
        out.append("};\n\n")

    type_list("kParams", params)
    type_list("kExtraTypes", extra_types)
    out.append("const bqKELTConstantRecord kConstants[] = {\n")
    for word, value, cname in constants:
        out.append(f"    {{0x{word:08x}u, 0x{value:08x}u}},  // {cname}\n")
    if not constants:
        out.append("    {0, 0},\n")
    out.append("};\n\n")
    out.append("const char kStrings[] =\n")
    text = bytes(strings)
    for start in range(0, len(text), 64):
        chunk = text[start:start + 64]
        out.append('    "' + "".join("\\000" if b == 0 else chr(b) for b in chunk) + '"\n')
    out.append(";\n\n")

    def u16_list(name, values):
        out.append(f"const uint16_t {name}[] = {{\n")
        for start in range(0, len(values), 16):
            out.append("    " + ", ".join(str(v) for v in values[start:start + 16]) + ",\n")
        out.append("};\n\n")

    u16_list("kIDHashBases", id_bases)
    u16_list("kNameHashBases", name_bases)
    u16_list("kNameSlots", slots_by_name)
    out.append("}  // namespace\n\n")
    out.append(f"extern const bqKELTTableSet {set_name};\n")
    out.append(f"const bqKELTTableSet {set_name} = {{\n"
               f"    kInterfaces, {count}, kMethods, {len(methods)}, kParams, {len(params)},\n"
               f"    kExtraTypes, {len(extra_types)}, kConstants, {len(constants)}, kStrings,\n"
               f"    {len(strings)}, kIDHashBases, kNameHashBases, kNameSlots}};\n")
    if register:
        out.append("\nnamespace {\n"
                   f"[[maybe_unused]] const bool kRegistered = bqKELTTableSet::Register(&{set_name});\n"
                   "}  // namespace\n")
    genutil.write_if_changed(out_path, "".join(out))


def main(argv):
    register = "--register" in argv
    args = [a for a in argv if a != "--register"]
    if len(args) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    generate(args[0], args[1], args[2], register)
    return 0


if __name__ == "__main__":
    genutil.run(main)
