"""Writes seed inputs for the segmentation fuzzer into argv[1]/fuzz_segmenter/."""

import os
import sys


def main():
    directory = os.path.join(sys.argv[1], "fuzz_segmenter")
    os.makedirs(directory, exist_ok=True)
    seeds = {
        "latin": b"\x00" + "Hello, world. foo.bar".encode("utf-16-le"),
        "thai_breakall": b"\x01" + "\u0e20\u0e32\u0e29\u0e32\u0e44\u0e17\u0e22 abc".encode("utf-16-le"),
        "cjk_anywhere": b"\x0c" + "\u4e00\u4e8c\u3002e\u0301\U0001F44D\U0001F3FD".encode("utf-16-le"),
    }
    for name, data in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
