"""Writes seed inputs for the bidi fuzzer into argv[1]/fuzz_bidi/."""

import os
import sys


def main():
    directory = os.path.join(sys.argv[1], "fuzz_bidi")
    os.makedirs(directory, exist_ok=True)
    seeds = {
        "mixed": b"\x03" + "ab \u05d0\u05d1 12 cd".encode("utf-16-le"),
        "isolates": b"\x00" + "\u2067a\u2069\u05d0\u202a\u05d1\u202c 1".encode("utf-16-le"),
        "rtl": b"\x01" + "\u0627\u0644\u0639\u0631\u0628\u064a\u0629 123".encode("utf-16-le"),
    }
    for name, data in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
