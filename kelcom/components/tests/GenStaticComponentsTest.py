#!/usr/bin/env python3
"""Runs the static registry generator over small lists: broken ones must be refused with the
file and line of the bad row, a good one must give the expected tables, and the perfect hash
must place every key of a registry-sized table on a slot of its own."""

import importlib.util
import os
import random
import subprocess
import sys
import tempfile

GENERATOR = sys.argv[1]

CID_A = "{0e1c5a2b-4f7d-4c3a-9b21-5d6e7f8091a2}"
CID_B = "{1f2d6b3c-5a8e-4d4b-ac32-6e7f8091a2b3}"
HEADER = "header=kelcom/test/Test.h"


def module(cid=CID_A, selector="0", ctor="ctor:Test::Create", contracts="@t/a;1", options=HEADER,
           state="present"):
    return "\t".join(["module", state, cid, selector, ctor, contracts, options])


GOOD = "\n".join([
    "# a comment",
    module(contracts="@t/a;1 @t/a-alias;1", options=HEADER + " overridable"),
    module(cid=CID_B, selector="252", ctor="getter:Test::Get", contracts="@t/b;1",
           options=HEADER + " group=3"),
    "group\tpresent\t3\tunload:Test::Unload\theader=kelcom/test/Unload.h",
    "contract\tmissing\t@t/later;1",
    "category\tpresent\tcat\tentry\t@t/a;1\t1\tyes",
    "category\tmissing\tcat\tother\t@t/later;1\t0\tno",
    "service\tpresent\ta\t@t/a;1\t2",
    "scheme\tpresent\tt\t0x00000083\t-1\tno\t@t/b;1",
    "url\tmissing\tresource://t/T.sys.mjs",
    "script\tmissing\tresource://t/T.sys.mjs\tT\t@t/script;1\t-",
]) + "\n"
# Counts for GOOD: contract IDs, category entries, service names, schemes, URLs.
GOOD_COUNTS = ["5", "2", "1", "1", "1"]

# (name, list text, expected message fragment)
BAD = [
    ("duplicate contract", module() + "\ncontract\tmissing\t@t/a;1\n",
     ":2: error: duplicate contract ID '@t/a;1' (first at line 1)"),
    ("duplicate class ID", module() + "\n" + module(contracts="@t/c;1") + "\n",
     f":2: error: duplicate class ID '{CID_A}' (first at line 1)"),
    ("duplicate category entry",
     "category\tmissing\tc\te\t-\t0\tno\ncategory\tmissing\tc\te\t-\t0\tno\n",
     ":2: error: duplicate category entry 'c: e' (first at line 1)"),
    ("unknown kind", "modul\tpresent\tx\n", ":1: error: unknown row kind 'modul'"),
    ("bad state", module(state="maybe") + "\n", ":1: error: state 'maybe' is neither"),
    ("bad class ID", module(cid="{0E1C5A2B-4F7D-4C3A-9B21-5D6E7F8091A2}") + "\n",
     ":1: error: '{0E1C5A2B-4F7D-4C3A-9B21-5D6E7F8091A2}' is not a braced lower-case class ID"),
    ("bad selector", module(selector="3") + "\n", ":1: error: process selector 3 is not one of"),
    ("bad constructor", module(ctor="make:Test") + "\n",
     ":1: error: constructor 'make:Test' is not new:, ctor: or getter:"),
    ("no header", module(options="-") + "\n", ":1: error: a present module names its header"),
    ("unknown option", module(options=HEADER + " fast") + "\n", ":1: error: unknown option 'fast'"),
    ("too few fields", "module\tpresent\t" + CID_A + "\t0\n",
     ":1: error: a module row has 7 fields, found 4"),
    ("present contract row", "contract\tpresent\t@t/a;1\n",
     ":1: error: a contract row only holds the place of a missing component"),
    ("dangling category value", module() + "\ncategory\tpresent\tc\te\t@t/none;1\t0\tno\n",
     ":2: error: category entry value '@t/none;1' names no present module"),
    ("dangling service", "service\tpresent\tx\t@t/none;1\t1\n",
     ":1: error: service names '@t/none;1', which no present module provides"),
    ("bad port", module() + "\nscheme\tmissing\tt\t0x1\t70000\tno\t@t/a;1\n",
     ":2: error: default port 70000 is out of range"),
    ("empty field", "contract\tmissing\t\n", ":1: error: field 3 is empty"),
    ("group bit without unload", "group\tpresent\t2\tunload:U\theader=a.h\n",
     ":1: error: group bit '2' is not one of"),
    ("group without header", "group\tpresent\t1\tunload:U\t-\n",
     ":1: error: a group names the header of its unload function"),
    ("group twice",
     "group\tpresent\t1\tunload:U\theader=a.h\ngroup\tpresent\t1\tunload:V\theader=a.h\n",
     ":2: error: group bit 1 given twice"),
    ("module of an absent group", module(contracts="-", options=HEADER + " group=4") + "\n",
     ":1: error: module group 4 has no present group row"),
]


def run(directory, text, counts):
    source = os.path.join(directory, "list.tsv")
    out = os.path.join(directory, "out.inc")
    with open(source, "w", encoding="utf-8") as f:
        f.write(text)
    result = subprocess.run([sys.executable, GENERATOR, source, *counts, out],
                            capture_output=True, text=True)
    return source, out, result


def check_good(directory):
    source, out, result = run(directory, GOOD, GOOD_COUNTS)
    if result.returncode != 0:
        return f"rc={result.returncode} stderr={result.stderr!r}"
    with open(out, encoding="utf-8") as f:
        text = f.read()
    with open(os.path.splitext(out)[0] + "Headers.inc", encoding="utf-8") as f:
        headers = f.read()
    wanted = [
        "constexpr std::array<StaticModule, 2> kModules",
        "constexpr std::array<ContractEntry, 3> kContracts",
        "constexpr std::array<StaticCategoryEntry, 1> kCategoryEntries",
        "constexpr std::array<uint16_t, 2> kInterfaceIndexes",
        "constexpr std::array<uint32_t, 0> kScriptModuleURLs",
        "return Test::Create(aIID, aResult);",
        "RefPtr<bqISupports>::dont_AddRef(Test::Get());",
        "0xFFFF, 1u},",  # the category entry: also in background tasks, selector 1
        "0x00000083u, -1,",
        "sStartedModuleGroups |= 8u;",  # made from the group-3 module's case
        "if (sStartedModuleGroups & 8u) {\n    Test::Unload();",
    ]
    missing = [w for w in wanted if w not in text]
    if missing:
        return f"missing from the output: {missing}"
    if '#include "kelcom/test/Test.h"' not in headers:
        return "the header list lacks the module's header"
    if '#include "kelcom/test/Unload.h"' not in headers:
        return "the header list lacks the group's header"
    if "@t/later;1" in text or "resource://t/T.sys.mjs" in text:
        return "a missing row reached the tables"
    # Counts cover missing rows as well.
    _, _, result = run(directory, GOOD, ["4"] + GOOD_COUNTS[1:])
    if result.returncode != 1 or "expected 4 contract IDs, found 5" not in result.stderr:
        return f"a wrong count was accepted: {result.stderr!r}"
    return None


def check_perfect_hash():
    spec = importlib.util.spec_from_file_location("gen", GENERATOR)
    gen = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(gen)
    rng = random.Random(7)
    keys = [f"@halvane/test/{rng.getrandbits(64):x};1".encode() for _ in range(668)]
    seeds, slots = gen.perfect_hash(keys, 256, "contract", "test")
    if sorted(slots) != list(range(len(keys))):
        return "slots are not a permutation"
    for key, slot in zip(keys, slots):
        first = gen.fnv(key, gen.FNV_BASIS) % 256
        if gen.fnv(key, seeds[first]) % len(keys) != slot:
            return "a key does not hash to its slot"
    return None


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as directory:
        problem = check_good(directory)
        print(f"{'FAIL' if problem else 'ok  '} good list{': ' + problem if problem else ''}")
        failures += bool(problem)
        for name, text, expected in BAD:
            source, _, result = run(directory, text, ["0", "0", "0", "0", "0"])
            ok = result.returncode == 1 and result.stderr.startswith(source) and expected in result.stderr
            print(f"{'ok  ' if ok else 'FAIL'} {name}" + ("" if ok else f": {result.stderr!r}"))
            failures += not ok
    problem = check_perfect_hash()
    print(f"{'FAIL' if problem else 'ok  '} perfect hash{': ' + problem if problem else ''}")
    failures += bool(problem)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
