"""Writes seed inputs for the case and transform fuzzer into argv[1]/fuzz_case_transforms/."""

import os
import sys


def main():
    directory = os.path.join(sys.argv[1], "fuzz_case_transforms")
    os.makedirs(directory, exist_ok=True)
    seeds = {
        "greek": "\u03ac\u03b9 \u03ae \u03b1\u0301\u0301".encode("utf-16-le"),
        "irish": "t-uisce bhfuil".encode("utf-16-le"),
        "mixed": "\u0130stanbul \U00010428 \uff21 \u00c5land 12".encode("utf-16-le"),
    }
    for name, data in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
