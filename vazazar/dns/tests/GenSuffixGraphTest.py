#!/usr/bin/env python3
"""Runs the suffix-graph generator over small lists: broken ones must be refused with the file and
line of the bad rule, a good one must give a graph in which every rule is found with its value
and nothing else is."""

import os
import subprocess
import sys
import tempfile

GENERATOR = sys.argv[1]

# (name, list text, expected message fragment)
BAD = [
    ("duplicate", "com\nnet\ncom\n", ":3: error: duplicate rule 'com' (first at line 1)"),
    ("wildcard and ordinary", "ck\n*.ck\n", ":2: error: 'ck' is both a wildcard base"),
    ("empty label", "a..b\n", ":1: error: rule 'a..b' has a label the graph cannot hold"),
    ("inner wildcard", "a.*.b\n", ":1: error: rule 'a.*.b' has a label"),
    ("no rules", "// only a comment\n", "error: no rules"),
]

GOOD = "// comment\ncom\nco.uk\n*.ck\n!www.ck\n\u98df\u72ee.cn\nuk\n"
# The graph reader of kelcom/containers/TextLookup.cpp, restated.


def lookup(graph, key):
    def offsets(position):
        offset = position
        while position < len(graph):
            first = graph[position]
            if first & 0x60 == 0x60:
                value, size = ((first & 0x1F) << 16) | (graph[position + 1] << 8) | graph[position + 2], 3
            elif first & 0x60 == 0x40:
                value, size = ((first & 0x1F) << 8) | graph[position + 1], 2
            else:
                value, size = first & 0x3F, 1
            offset += value
            yield offset
            if first & 0x80:
                return
            position += size

    def walk(node, rest):
        for label in offsets(node):
            byte = graph[label]
            if byte & 0xE0 == 0x80:
                if not rest:
                    return byte & 0x0F
                continue
            text = bytearray()
            while not graph[label] & 0x80:
                text.append(graph[label])
                label += 1
            text.append(graph[label] & 0x7F)
            if rest.startswith(bytes(text)):
                return walk(label + 1, rest[len(text):])
        return -1

    return walk(0, key.encode("ascii"))


def run(text):
    with tempfile.TemporaryDirectory() as directory:
        source = os.path.join(directory, "list.dat")
        output = os.path.join(directory, "graph.inc")
        with open(source, "w", encoding="utf-8") as f:
            f.write(text)
        done = subprocess.run([sys.executable, GENERATOR, source, output], capture_output=True,
                              text=True)
        generated = open(output).read() if done.returncode == 0 else None
        return done, generated


def main():
    failures = 0
    for name, text, fragment in BAD:
        done, _ = run(text)
        if done.returncode == 0 or fragment not in done.stderr:
            print(f"{name}: expected a failure with '{fragment}', got {done.returncode}: "
                  f"{done.stderr.strip()}")
            failures += 1
    done, generated = run(GOOD)
    if done.returncode != 0:
        print(f"good list refused: {done.stderr.strip()}")
        return 1
    body = generated[generated.index("{") + 1:generated.rindex("}")]
    graph = bytes(int(b, 16) for b in body.replace(",", " ").split())
    expected = {"com": 0, "co.uk": 0, "uk": 0, "ck": 2, "www.ck": 1, "xn--85x722f.cn": 0,
                "co": -1, "c": -1, "": -1, "uk.co": -1, "comx": -1, "www.c": -1}
    for key, value in expected.items():
        if lookup(graph, key) != value:
            print(f"lookup of '{key}': expected {value}, got {lookup(graph, key)}")
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
