#!/usr/bin/env python3
"""Turns the static component list into the registry's tables: the string pool, the module
records, the contract, service-name and URL-scheme entries with their perfect-hash seeds, the
static categories, the script module URLs and the creation dispatch.

usage: GenStaticComponents.py LIST.tsv CONTRACTS CATEGORY_ENTRIES SERVICES SCHEMES URLS OUT.inc

The five counts are those of the whole list, present and missing rows together, so that a row
lost in an edit stops the build.
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "gen"))
import genutil  # noqa: E402

FNV_BASIS = 0x811C9DC5
FNV_PRIME = 0x01000193
MODULE_SEEDS = 256
CONTRACT_SEEDS = 256
SERVICE_SEEDS = 16
# Keys that share a bucket need seeds that part them modulo the key count; when that count is a
# power of two only the hash's low bits decide, and two keys can agree there for every seed
# ("data" and "hlv-safe-about" do with 8 buckets). Enough buckets keep such keys apart.
SCHEME_SEEDS = 16
NO_CONTRACT = 0xFFFFFFFF
NO_INTERFACE = 0xFFFF

SELECTORS = {0, 1, 2, 4, 5, 8, 12, 16, 20, 28, 32, 48, 52, 60, 124, 128, 252}
STATES = ("present", "missing")
CID = re.compile(r"^\{([0-9a-f]{8})-([0-9a-f]{4})-([0-9a-f]{4})-([0-9a-f]{4})-([0-9a-f]{12})\}$")
CXX_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*$")
HEADER = re.compile(r"^[A-Za-z0-9_./-]+\.h$")
# Field counts per kind, the state included.
FIELDS = {
    "module": (7, 7),
    "contract": (3, 5),
    "script": (6, 6),
    "url": (3, 3),
    "category": (7, 7),
    "service": (5, 5),
    "scheme": (7, 7),
    "group": (5, 5),
}
# Module groups: bits with an unload function, in the order they run at shutdown.
UNLOAD_BITS = (1, 3, 4, 5, 6, 7)


def fnv(data, h):
    for b in data:
        h = ((h ^ b) * FNV_PRIME) & 0xFFFFFFFF
    return h


def cid_bytes(parts):
    """The 16 bytes of a class ID as it lies in memory on this (little-endian) machine."""
    m0, m1, m2, m3a, m3b = parts
    out = int(m0, 16).to_bytes(4, "little") + int(m1, 16).to_bytes(2, "little")
    out += int(m2, 16).to_bytes(2, "little")
    return out + bytes.fromhex(m3a + m3b)


def perfect_hash(keys, seed_count, what, source):
    """Seeds such that every key lands on its own slot: slot = FNV(key, seed[FNV(key) % S]) % N,
    N being the number of keys. Returns (seeds, slot of each key)."""
    n = len(keys)
    seeds = [0] * seed_count
    if n == 0:
        return seeds, []
    buckets = [[] for _ in range(seed_count)]
    for index, key in enumerate(keys):
        buckets[fnv(key, FNV_BASIS) % seed_count].append(index)
    taken = [None] * n
    order = sorted(range(seed_count), key=lambda b: -len(buckets[b]))
    for bucket in order:
        members = buckets[bucket]
        if not members:
            continue
        for seed in range(0x10000):
            slots = [fnv(keys[i], seed) % n for i in members]
            if len(set(slots)) == len(slots) and all(taken[s] is None for s in slots):
                for i, s in zip(members, slots):
                    taken[s] = i
                seeds[bucket] = seed
                break
        else:
            raise genutil.GenError(source, 0, f"no perfect-hash seed found for the {what} table")
    slot_of = [0] * n
    for slot, index in enumerate(taken):
        slot_of[index] = slot
    return seeds, slot_of


class Pool:
    """The string pool: NUL-terminated strings referred to by byte offset, each stored once."""

    def __init__(self):
        self.offsets = {}
        self.data = bytearray()

    def add(self, text):
        if text not in self.offsets:
            self.offsets[text] = len(self.data)
            self.data += text.encode("utf-8") + b"\0"
        return self.offsets[text]

    def cxx(self):
        if not self.data:
            return '""'
        out, line = [], ""
        for b in self.data:
            # Escapes are three octal digits, which a following digit cannot extend (a hex
            # escape would swallow the "a" of "?auth", a one-digit NUL escape the digit after it).
            piece = "\\000" if b == 0 else (chr(b) if 32 <= b < 127 and chr(b) not in '"\\?' else f"\\{b:03o}")
            line += piece
            if b == 0 and len(line) > 80:
                out.append(f'    "{line}"')
                line = ""
        if line:
            out.append(f'    "{line}"')
        return "\n".join(out)


def parse_selector(row, index):
    value = genutil.parse_int(row, index, "process selector")
    if value not in SELECTORS:
        raise row.error(f"process selector {value} is not one of {sorted(SELECTORS)}")
    return value


def parse_contracts(row, index, contracts):
    if row[index] == "-":
        return []
    names = row[index].split(" ")
    for name in names:
        if not name:
            raise row.error("contract IDs are separated by single spaces")
        contracts.add(name, row)
    return names


def parse_options(row, index, allowed):
    options = {}
    if row[index] == "-":
        return options
    for word in row[index].split(" "):
        key, _, value = word.partition("=")
        if key not in allowed:
            raise row.error(f"unknown option '{key}'")
        if key in options:
            raise row.error(f"option '{key}' given twice")
        options[key] = value
    return options


def main(argv):
    if len(argv) != 7:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    source = argv[0]
    expected = dict(zip(("contract IDs", "category entries", "service names", "URL schemes",
                         "script module URLs"), (int(v) for v in argv[1:6])))
    out_path = argv[6]

    rows = genutil.read_tsv(source, 3, 7)
    contracts = genutil.UniqueIndex("contract ID")
    cids = genutil.UniqueIndex("class ID")
    category_entries = genutil.UniqueIndex("category entry")
    service_names = genutil.UniqueIndex("service name")
    schemes_seen = genutil.UniqueIndex("scheme")
    urls_seen = genutil.UniqueIndex("module URL")
    scripts_seen = genutil.UniqueIndex("script constructor")

    modules = []  # dicts of present modules, in row order
    contract_of = {}  # present contract ID -> module index
    categories = []  # (row, category, entry, value, selector, background)
    services = []
    schemes = []
    urls = []
    groups = {}
    counts = dict.fromkeys(expected, 0)

    for row in rows:
        kind, state = row[0], row[1]
        if kind not in FIELDS:
            raise row.error(f"unknown row kind '{kind}'")
        low, high = FIELDS[kind]
        if not low <= len(row) <= high:
            want = str(low) if low == high else f"{low} to {high}"
            raise row.error(f"a {kind} row has {want} fields, found {len(row)}")
        if state not in STATES:
            raise row.error(f"state '{state}' is neither 'present' nor 'missing'")
        present = state == "present"

        if kind == "module":
            match = CID.match(row[2])
            if not match:
                raise row.error(f"'{row[2]}' is not a braced lower-case class ID")
            cids.add(row[2], row)
            selector = parse_selector(row, 3)
            how, _, name = row[4].partition(":")
            if how not in ("new", "ctor", "getter") or not CXX_NAME.match(name):
                raise row.error(f"constructor '{row[4]}' is not new:, ctor: or getter: and a C++ name")
            names = parse_contracts(row, 5, contracts)
            counts["contract IDs"] += len(names)
            options = parse_options(row, 6, ("header", "overridable", "flag", "group"))
            if "group" in options and (not options["group"].isdigit() or
                                       int(options["group"]) not in UNLOAD_BITS):
                raise row.error(f"group '{options['group']}' is not one of {UNLOAD_BITS}")
            if "header" in options and not HEADER.match(options["header"]):
                raise row.error(f"header '{options['header']}' is not a path ending in .h")
            if present and "header" not in options:
                raise row.error("a present module names its header (header=...)")
            if "overridable" in options and not names:
                raise row.error("an overridable module needs its own contract ID")
            if present:
                index = len(modules)
                modules.append({"row": row, "cid": cid_bytes(match.groups()), "cid_text": row[2],
                                "selector": selector, "how": how, "name": name,
                                "contracts": names, "options": options})
                for contract in names:
                    contract_of[contract] = index
        elif kind == "group":
            if not row[2].isdigit() or int(row[2]) not in UNLOAD_BITS:
                raise row.error(f"group bit '{row[2]}' is not one of {UNLOAD_BITS}")
            how, _, name = row[3].partition(":")
            if how != "unload" or not CXX_NAME.match(name):
                raise row.error(f"'{row[3]}' is not unload: and a C++ name")
            options = parse_options(row, 4, ("header",))
            if "header" not in options or not HEADER.match(options["header"]):
                raise row.error("a group names the header of its unload function (header=...)")
            if int(row[2]) in groups:
                raise row.error(f"group bit {row[2]} given twice")
            if present:
                groups[int(row[2])] = {"row": row, "unload": name,
                                       "header": options["header"]}
        elif kind == "contract":
            contracts.add(row[2], row)
            counts["contract IDs"] += 1
            if len(row) >= 4 and row[3] != "-":
                parse_selector(row, 3)
            if len(row) == 5:
                parse_options(row, 4, ("overridable",))
            if present:
                raise row.error("a contract row only holds the place of a missing component; "
                                "a present one is a module row")
        elif kind == "script":
            scripts_seen.add((row[2], row[3]), row, f"{row[2]} {row[3]}")
            counts["contract IDs"] += len(parse_contracts(row, 4, contracts))
            if row[5] != "-":
                parse_selector(row, 5)
            if present:
                raise row.error("script components cannot be built in until the script engine exists")
        elif kind == "url":
            urls_seen.add(row[2], row)
            counts["script module URLs"] += 1
            if present:
                urls.append(row[2])
        elif kind == "category":
            category_entries.add((row[2], row[3]), row, f"{row[2]}: {row[3]}")
            counts["category entries"] += 1
            selector = parse_selector(row, 5)
            if row[6] not in ("yes", "no"):
                raise row.error(f"background tasks '{row[6]}' is neither 'yes' nor 'no'")
            value = "" if row[4] == "-" else row[4]
            if present:
                categories.append((row, row[2], row[3], value, selector, row[6] == "yes"))
        elif kind == "service":
            service_names.add(row[2], row)
            counts["service names"] += 1
            count = genutil.parse_int(row, 4, "interface count", 8)
            if present:
                services.append((row, row[2], row[3], count))
        elif kind == "scheme":
            schemes_seen.add(row[2], row)
            counts["URL schemes"] += 1
            flags = genutil.parse_int(row, 3, "protocol flags")
            try:
                port = int(row[4], 10)
            except ValueError:
                raise row.error(f"default port '{row[4]}' is not a number")
            if not -1 <= port <= 65535:
                raise row.error(f"default port {port} is out of range")
            if row[5] not in ("yes", "no"):
                raise row.error(f"dynamic flags '{row[5]}' is neither 'yes' nor 'no'")
            if present:
                schemes.append((row, row[2], flags, port, row[5] == "yes", row[6]))

    # References of present rows must reach a present module.
    def module_for(row, contract, what):
        if contract not in contract_of:
            raise row.error(f"{what} names '{contract}', which no present module provides")
        return contract_of[contract]

    resolved_services = [(name, module_for(row, c, "service"), count)
                         for row, name, c, count in services]
    resolved_schemes = [(scheme, flags, port, dyn, module_for(row, c, "scheme"))
                        for row, scheme, flags, port, dyn, c in schemes]
    for row, _, _, value, _, _ in categories:
        if value and value not in contract_of:
            raise row.error(f"category entry value '{value}' names no present module")
    for what, want in expected.items():
        if counts[what] != want:
            raise genutil.GenError(source, 0, f"expected {want} {what}, found {counts[what]}")

    if len(modules) > 0xFFFF:
        raise genutil.GenError(source, 0, "more modules than 16-bit module IDs can number")

    pool = Pool()
    pool.add("")
    contract_rows = []
    for index, module in enumerate(modules):
        for contract in module["contracts"]:
            contract_rows.append((contract, index))

    module_seeds, module_slots = perfect_hash([m["cid"] for m in modules], MODULE_SEEDS,
                                              "module", source)
    contract_seeds, contract_slots = perfect_hash(
        [c.encode("utf-8") for c, _ in contract_rows], CONTRACT_SEEDS, "contract", source)
    service_seeds, service_slots = perfect_hash(
        [s[0].encode("utf-8") for s in resolved_services], SERVICE_SEEDS, "service-name", source)
    scheme_seeds, scheme_slots = perfect_hash(
        [s[0].encode("utf-8") for s in resolved_schemes], SCHEME_SEEDS, "URL-scheme", source)

    # Module IDs are the slots of the module hash, so that a lookup by class ID lands on its
    # record directly.
    module_by_slot = [None] * len(modules)
    for index, slot in enumerate(module_slots):
        module_by_slot[slot] = index
    module_id = {index: slot for index, slot in enumerate(module_slots)}

    def braced_init(data):
        m0 = int.from_bytes(data[0:4], "little")
        m1 = int.from_bytes(data[4:6], "little")
        m2 = int.from_bytes(data[6:8], "little")
        rest = ", ".join(f"0x{b:02x}" for b in data[8:16])
        return f"{{0x{m0:08x}, 0x{m1:04x}, 0x{m2:04x}, {{{rest}}}}}"

    def seeds_cxx(name, seeds):
        body = ", ".join(str(s) for s in seeds)
        return f"constexpr std::array<uint16_t, {len(seeds)}> {name} = {{{body}}};\n"

    out = [genutil.banner(source, __file__),
           "// Included by kelcom/components/StaticComponents.cpp inside namespace\n"
           "// halvane::components::detail.\n\n"]
    for m in modules:
        bit = m["options"].get("group")
        if bit is not None and int(bit) not in groups:
            raise m["row"].error(f"module group {bit} has no present group row")
    headers = sorted({m["options"]["header"] for m in modules} |
                     {g["header"] for g in groups.values()})

    module_lines = []
    for slot in range(len(modules)):
        m = modules[module_by_slot[slot]]
        own = pool.add(m["contracts"][0]) if "overridable" in m["options"] else NO_CONTRACT
        flag = 1 if "flag" in m["options"] else 0
        module_lines.append(f"    {{{braced_init(m['cid'])}, 0x{own:08X}u, {m['selector']}u, {flag}u}},"
                            f"  // {m['cid_text']}")
    contract_lines = [None] * len(contract_rows)
    for (contract, index), slot in zip(contract_rows, contract_slots):
        contract_lines[slot] = f"    {{{pool.add(contract)}u, {module_id[index]}}},  // {contract}"
    service_lines = [None] * len(resolved_services)
    interface_list = []
    for (name, index, count), slot in zip(resolved_services, service_slots):
        first = len(interface_list)
        interface_list += [NO_INTERFACE] * count
        service_lines[slot] = f"    {{{pool.add(name)}u, {module_id[index]}, {first}, {count}}},"
    scheme_lines = [None] * len(resolved_schemes)
    for (scheme, flags, port, dyn, index), slot in zip(resolved_schemes, scheme_slots):
        scheme_lines[slot] = (f"    {{{pool.add(scheme)}u, 0x{flags:08X}u, {port}, "
                              f"{module_id[index]}, {1 if dyn else 0}}},")
    grouped = {}
    for row, category, entry, value, selector, background in categories:
        grouped.setdefault(category, []).append((entry, value, selector, background))
    category_lines, entry_lines = [], []
    for category, entries in grouped.items():
        category_lines.append(f"    {{{pool.add(category)}u, {len(entry_lines)}, {len(entries)}}},"
                              f"  // {category}")
        for entry, value, selector, background in entries:
            entry_lines.append(f"    {{{pool.add(entry)}u, {pool.add(value)}u, "
                               f"{'0xFFFF' if background else '0'}, {selector}u}},")
    url_lines = [f"    {pool.add(u)}u," for u in urls]

    def array(type_name, name, lines):
        body = "\n".join(lines)
        if body:
            body = "\n" + body + "\n"
        return f"constexpr std::array<{type_name}, {len(lines)}> {name} = {{{{{body}}}}};\n\n"

    out.append(f"constexpr char kStringPool[] =\n{pool.cxx()};\n\n")
    out.append(array("StaticModule", "kModules", module_lines))
    out.append(array("ContractEntry", "kContracts", contract_lines))
    out.append(array("JSServiceEntry", "kJSServices", service_lines))
    out.append(array("StaticProtocolHandler", "kProtocolHandlers", scheme_lines))
    out.append(array("StaticCategory", "kCategories", category_lines))
    out.append(array("StaticCategoryEntry", "kCategoryEntries", entry_lines))
    out.append(array("uint16_t", "kInterfaceIndexes", [f"    0x{i:04X}," for i in interface_list]))
    out.append(array("uint32_t", "kScriptModuleURLs", url_lines))
    out.append(seeds_cxx("kModuleSeeds", module_seeds))
    out.append(seeds_cxx("kContractSeeds", contract_seeds))
    out.append(seeds_cxx("kJSServiceSeeds", service_seeds))
    out.append(seeds_cxx("kProtocolSeeds", scheme_seeds))

    out.append("\n// The module groups whose components were made: bit n for group n.\n")
    out.append("uint32_t sStartedModuleGroups = 0;\n")
    out.append("\n// The unload functions of the started groups, in bit order.\n")
    out.append("void CallGeneratedUnloadFuncs() {\n")
    for bit in UNLOAD_BITS:
        if bit in groups:
            out.append(f"  if (sStartedModuleGroups & {1 << bit}u) {{\n    {groups[bit]['unload']}();\n  }}\n")
    out.append("}\n")
    out.append("\n// One case per module ID.\n")
    out.append("bqresult CreateGeneratedInstance(uint16_t aModuleID, const bqIID& aIID, void** aResult) {\n")
    out.append("  switch (aModuleID) {\n")
    for slot in range(len(modules)):
        m = modules[module_by_slot[slot]]
        out.append(f"    case {slot}: {{  // {m['cid_text']}\n")
        if "group" in m["options"]:
            out.append(f"      sStartedModuleGroups |= {1 << int(m['options']['group'])}u;\n")
        if m["how"] == "new":
            out.append(f"      RefPtr<bqISupports> object = static_cast<bqISupports*>(new {m['name']}());\n")
            out.append("      return object->QueryInterface(aIID, aResult);\n")
        elif m["how"] == "ctor":
            out.append(f"      return {m['name']}(aIID, aResult);\n")
        else:
            out.append(f"      RefPtr<bqISupports> object = RefPtr<bqISupports>::dont_AddRef({m['name']}());\n")
            out.append("      if (!object) {\n        return BQ_ERROR_OUT_OF_MEMORY;\n      }\n")
            out.append("      return object->QueryInterface(aIID, aResult);\n")
        out.append("    }\n")
    out.append("    default:\n      return BQ_ERROR_FAILURE;\n  }\n}\n")

    header_text = "".join(f'#include "{h}"\n' for h in headers)
    genutil.write_if_changed(out_path, "".join(out))
    genutil.write_if_changed(os.path.splitext(out_path)[0] + "Headers.inc",
                             genutil.banner(source, __file__) + header_text)
    return 0


if __name__ == "__main__":
    genutil.run(main)
