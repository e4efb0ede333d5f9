#!/usr/bin/env python3
"""Compiles the Public Suffix List into the packed word graph that the effective-TLD service
searches (the format of PackedWordGraph in kelcom/containers/TextLookup.h).

Usage: GenSuffixGraph.py <public_suffix_list.dat> <output.inc>

Each rule becomes a key with a value: 1 for an exception rule ("!x"), 2 for a wildcard rule
("*.x", stored as "x"), 0 for an ordinary rule. Non-ASCII labels are stored in their "xn--"
form. A duplicate key, a label the graph cannot hold, or a key that is both a wildcard base and
an ordinary rule stops the build with the file and line.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "gen"))
import genutil  # noqa: E402
from genutil import GenError  # noqa: E402

kOrdinary, kException, kWildcard = 0, 1, 2
kMaxOffset = (1 << 21) - 1


def to_ascii(label, path, line):
    if all(ord(c) < 0x80 for c in label):
        return label
    try:
        return "xn--" + label.encode("punycode").decode("ascii")
    except UnicodeError as e:
        raise GenError(path, line, f"label '{label}' has no Punycode form: {e}")


def read_rules(path):
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise GenError(path, 0, f"cannot read: {e.strerror}")
    except UnicodeDecodeError as e:
        raise GenError(path, 0, f"not UTF-8: {e.reason}")
    rules = {}  # key -> (value, line)
    for number, raw in enumerate(text.split("\n"), start=1):
        line = raw.strip()
        if not line or line.startswith("//"):
            continue
        rule = line.split()[0]
        value = kOrdinary
        if rule.startswith("!"):
            value, rule = kException, rule[1:]
        elif rule.startswith("*."):
            value, rule = kWildcard, rule[2:]
        key = ".".join(to_ascii(label, path, number) for label in rule.split("."))
        if (not key or any(not 0x21 <= ord(c) <= 0x7E for c in key) or "*" in key or
                "" in key.split(".")):
            raise GenError(path, number, f"rule '{line}' has a label the graph cannot hold")
        if key in rules:
            first_value, first_line = rules[key]
            if {first_value, value} == {kOrdinary, kWildcard}:
                raise GenError(path, number, f"'{key}' is both a wildcard base and an ordinary "
                               f"rule (first at line {first_line})")
            raise GenError(path, number, f"duplicate rule '{key}' (first at line {first_line})")
        rules[key] = (value, number)
    if not rules:
        raise GenError(path, 0, "no rules")
    return rules


class Unit:
    """A label (a run of bytes) and the units that may follow it; a terminal unit holds only the
    end byte 0x80 | value."""

    __slots__ = ("label", "children", "parents", "position", "key")

    def __init__(self, label, children):
        self.label = label
        self.children = children
        self.parents = 0
        self.position = None
        self.key = None


def build_graph(rules):
    # A trie first, then identical sub-graphs are shared, then single-parent chains become one
    # label.
    trie = {}
    for key, (value, _) in rules.items():
        node = trie
        for byte in key.encode("ascii"):
            node = node.setdefault(byte, {})
        node[None] = value
    shared = {}

    def intern(node):
        children = []
        for byte in sorted(k for k in node if k is not None):
            children.append(Unit(bytes([byte]), intern(node[byte])))
        if None in node:
            children.append(Unit(bytes([0x80 | node[None]]), []))
        result = []
        for child in children:
            signature = (child.label, tuple(id(c) for c in child.children))
            unit = shared.get(signature)
            if unit is None:
                unit = shared[signature] = child
            result.append(unit)
        return result

    root = intern(trie)
    seen = set()

    def count_parents(units):
        for unit in units:
            unit.parents += 1
            if id(unit) not in seen:
                seen.add(id(unit))
                count_parents(unit.children)

    count_parents(root)
    joined = set()

    def join(units):
        for unit in units:
            if id(unit) in joined:
                continue
            joined.add(id(unit))
            while (len(unit.children) == 1 and unit.children[0].parents == 1 and
                   not unit.children[0].label[0] & 0x80):
                child = unit.children[0]
                unit.label += child.label
                unit.children = child.children
            join(unit.children)

    join(root)
    return root


def encode(root):
    # Parents come before their children, so every offset points forwards; offsets take three
    # bytes each, which makes every position known in one pass.
    order, visited = [], set()

    def visit(unit):
        if id(unit) in visited:
            return
        visited.add(id(unit))
        for child in unit.children:
            visit(child)
        order.append(unit)

    for unit in root:
        visit(unit)
    order.reverse()
    position = 3 * len(root)
    for unit in order:
        unit.position = position
        position += len(unit.label) + 3 * len(unit.children)
    out = bytearray()

    def offsets(start, children):
        previous = start
        for index, child in enumerate(sorted(children, key=lambda c: c.position)):
            delta = child.position - previous
            if not 0 <= delta <= kMaxOffset:
                raise GenError("", 0, "the suffix graph is too large for its offsets")
            first = 0x60 | (delta >> 16) | (0x80 if index == len(children) - 1 else 0)
            out.extend((first, (delta >> 8) & 0xFF, delta & 0xFF))
            previous = child.position

    offsets(0, root)
    for unit in order:
        assert len(out) == unit.position
        label = bytearray(unit.label)
        if not label[-1] & 0x80:
            label[-1] |= 0x80
        out.extend(label)
        offsets(unit.position + len(unit.label), unit.children)
    return bytes(out)


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    source, output = argv
    rules = read_rules(source)
    graph = encode(build_graph(rules))
    counts = [0, 0, 0]
    for value, _ in rules.values():
        counts[value] += 1
    lines = [genutil.banner(os.path.basename(source), os.path.basename(__file__)).rstrip(),
             f"// {len(rules)} rules: {counts[kOrdinary]} ordinary, {counts[kWildcard]} "
             f"wildcard, {counts[kException]} exception.",
             f"constexpr size_t kSuffixRuleCount = {len(rules)};",
             f"constexpr uint8_t kSuffixGraph[{len(graph)}] = {{"]
    for start in range(0, len(graph), 16):
        lines.append("    " + ", ".join(f"0x{b:02x}" for b in graph[start:start + 16]) + ",")
    lines.append("};")
    genutil.write_if_changed(output, "\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    genutil.run(main)
