"""Writes seed inputs for the hyphenation fuzzers into argv[1]/<fuzzer>/."""

import os
import sys


def main():
    root = sys.argv[1]
    compile_dir = os.path.join(root, "fuzz_hyph_compile")
    os.makedirs(compile_dir, exist_ok=True)
    seeds = {
        "small": "UTF-8\nLEFTHYPHENMIN 2\nRIGHTHYPHENMIN 2\na1b\n1ba\n.x2y\n",
        "levels": "UTF-8\n1-1\nNEXTLEVEL\nUTF-8\nNOHYPHEN ',-\nab1c\n",
        "replacement": "UTF-8\na\u00e4b/x,2,1\nab/xyz\n",
    }
    for name, text in seeds.items():
        with open(os.path.join(compile_dir, name), "wb") as f:
            f.write(text.encode("utf-8"))
    table_dir = os.path.join(root, "fuzz_hyf_table")
    os.makedirs(table_dir, exist_ok=True)
    # A minimal valid table: one level, a start state without transitions, no strings.
    level = (16).to_bytes(4, "little") + (24).to_bytes(4, "little") + b"\xff\xff\x00\x00\x02\x02\x02\x02"
    level += (0xFFFFFF).to_bytes(4, "little") + b"\xff\xff\x00\x00"
    with open(os.path.join(table_dir, "minimal"), "wb") as f:
        f.write(b"Hyf0" + (1).to_bytes(4, "little") + (12).to_bytes(4, "little") + level + b"abc")
    patterns = "/usr/share/hyphen/hyph_en_US.dic"
    if os.path.exists(patterns):
        with open(patterns, "rb") as f:
            head = f.read(4000)
        with open(os.path.join(compile_dir, "english_head"), "wb") as f:
            f.write(head)


if __name__ == "__main__":
    main()
