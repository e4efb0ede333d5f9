#!/usr/bin/env python3
"""Turns the phase-kind table into the collector's phase kinds and phase tree.

usage: GenGCPhases.py GCPhaseKinds.tsv HEADER.h

Rows are value, name, display name, top level (yes/no) and the child kinds in order ("-" for
none). The kinds are numbered 0 to 65 without gaps. The phases are the places of the kinds in the
tree: walking it depth first from the top-level kinds in number order, children in their listed
order, numbers the phases 0, 1, 2 ... There must be exactly 120, none deeper than 3, and every
child must name a kind of the table without making a kind its own ancestor.
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "gen"))
import genutil  # noqa: E402

KIND_COUNT = 66
PHASE_COUNT = 120
MAX_DEPTH = 3
KIND_NAME = re.compile(r"^[A-Z][A-Z0-9_]*$")


def parse(path):
    rows = genutil.read_tsv(path, 5)
    names = genutil.UniqueIndex("phase kind name")
    kinds = []
    for row in rows:
        value = genutil.parse_int(row, 0, "phase kind value", 8)
        if value != len(kinds):
            raise row.error(f"phase kind {value} where {len(kinds)} was expected")
        if not KIND_NAME.match(row[1]):
            raise row.error(f"'{row[1]}' is not a usable phase kind name")
        names.add(row[1], row)
        if '"' in row[2] or "\\" in row[2]:
            raise row.error("display names may not hold quotes or backslashes")
        if row[3] not in ("yes", "no"):
            raise row.error(f"top level must be yes or no, not '{row[3]}'")
        children = []
        if row[4] != "-":
            for text in row[4].split(","):
                if not text.isdigit():
                    raise row.error(f"child '{text}' is not a kind number")
                children.append(int(text))
        kinds.append({"value": value, "name": row[1], "display": row[2], "top": row[3] == "yes",
                      "children": children, "row": row})
    if len(kinds) != KIND_COUNT:
        raise genutil.GenError(path, 0, f"expected {KIND_COUNT} phase kinds, found {len(kinds)}")
    for kind in kinds:
        for child in kind["children"]:
            if child >= len(kinds):
                raise kind["row"].error(f"child kind {child} does not exist")
        if len(set(kind["children"])) != len(kind["children"]):
            raise kind["row"].error("a child kind is listed twice")
    return kinds


def build_phases(path, kinds):
    phases = []

    def visit(kind, parent, depth, ancestors):
        if kind["value"] in ancestors:
            raise kind["row"].error(f"kind {kind['name']} is its own ancestor")
        if depth > MAX_DEPTH:
            raise kind["row"].error(f"kind {kind['name']} lies deeper than {MAX_DEPTH}")
        index = len(phases)
        parent_path = phases[parent]["path"] + "." if parent is not None else ""
        phase = {"kind": kind["value"], "parent": parent, "depth": depth, "children": [],
                 "path": parent_path + kind["name"].lower()}
        phases.append(phase)
        for child in kind["children"]:
            phase["children"].append(visit(kinds[child], index, depth + 1, ancestors | {kind["value"]}))
        return index

    for kind in kinds:
        if kind["top"]:
            visit(kind, None, 0, frozenset())
    for kind in kinds:
        if not any(p["kind"] == kind["value"] for p in phases):
            raise kind["row"].error(f"kind {kind['name']} has no place in the tree")
    if len(phases) != PHASE_COUNT:
        raise genutil.GenError(path, 0, f"the tree has {len(phases)} phases, expected {PHASE_COUNT}")
    return phases


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    kinds = parse(argv[0])
    phases = build_phases(argv[0], kinds)
    none = PHASE_COUNT
    # Phase identifiers: the first phase of a kind takes the kind's name, later ones a suffix.
    seen = {}
    for phase in phases:
        name = kinds[phase["kind"]]["name"]
        seen[name] = seen.get(name, 0) + 1
        phase["ident"] = name if seen[name] == 1 else f"{name}_{seen[name]}"
    first_of_kind = {}
    next_of_kind = [none] * PHASE_COUNT
    last_of_kind = {}
    for index, phase in enumerate(phases):
        kind = phase["kind"]
        first_of_kind.setdefault(kind, index)
        if kind in last_of_kind:
            next_of_kind[last_of_kind[kind]] = index
        last_of_kind[kind] = index

    out = [genutil.banner(argv[0], __file__),
           "#ifndef JS_SRC_GC_GCPHASESTABLE_H_\n#define JS_SRC_GC_GCPHASESTABLE_H_\n\n",
           "#include <stdint.h>\n\nnamespace js::gcstats {\n\n",
           "enum class PhaseKind : uint8_t {\n"]
    for kind in kinds:
        out.append(f"  {kind['name']} = {kind['value']},\n")
    out.append(f"  LIMIT = {KIND_COUNT},\n  NONE = LIMIT,\n  CALLER_SUSPENSION = LIMIT,\n"
               f"  MUTATOR_SUSPENSION = {KIND_COUNT + 1},\n}};\n\n")
    out.append("enum class Phase : uint8_t {\n")
    for index, phase in enumerate(phases):
        out.append(f"  {phase['ident']} = {index},\n")
    out.append(f"  LIMIT = {PHASE_COUNT},\n  NONE = LIMIT,\n  EXPLICIT_SUSPENSION = LIMIT,\n"
               f"  IMPLICIT_SUSPENSION = {PHASE_COUNT + 1},\n}};\n\n")
    out.append(f"constexpr uint32_t kPhaseKindCount = {KIND_COUNT};\n")
    out.append(f"constexpr uint32_t kPhaseCount = {PHASE_COUNT};\n\n")
    out.append("namespace detail {\n\nstruct PhaseInfo {\n  Phase parent;\n  Phase firstChild;\n"
               "  Phase nextSibling;\n  Phase nextWithPhaseKind;\n  PhaseKind phaseKind;\n"
               "  uint8_t depth;\n  const char* name;\n  const char* path;\n};\n\n"
               "struct PhaseKindInfo {\n  Phase firstPhase;\n  const char* name;\n};\n\n")
    out.append(f"inline constexpr PhaseInfo kPhases[{PHASE_COUNT}] = {{\n")
    for index, phase in enumerate(phases):
        parent = phase["parent"] if phase["parent"] is not None else none
        siblings = phases[parent]["children"] if phase["parent"] is not None else \
            [i for i, p in enumerate(phases) if p["parent"] is None]
        position = siblings.index(index)
        sibling = siblings[position + 1] if position + 1 < len(siblings) else none
        first_child = phase["children"][0] if phase["children"] else none
        kind = kinds[phase["kind"]]
        out.append(f"    {{Phase({parent}), Phase({first_child}), Phase({sibling}), "
                   f"Phase({next_of_kind[index]}), PhaseKind::{kind['name']}, {phase['depth']}, "
                   f"\"{kind['display']}\", \"{phase['path']}\"}},\n")
    out.append("};\n\n")
    out.append(f"inline constexpr PhaseKindInfo kPhaseKinds[{KIND_COUNT}] = {{\n")
    for kind in kinds:
        out.append(f"    {{Phase({first_of_kind[kind['value']]}), \"{kind['name']}\"}},\n")
    out.append("};\n\n}  // namespace detail\n\n}  // namespace js::gcstats\n\n"
               "#endif  // JS_SRC_GC_GCPHASESTABLE_H_\n")
    genutil.write_if_changed(argv[1], "".join(out))
    return 0


if __name__ == "__main__":
    genutil.run(main)
