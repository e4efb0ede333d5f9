"""Writes seed inputs for the string-bundle fuzzer into argv[1]/fuzz_string_bundle/."""

import os
import sys


def main():
    directory = os.path.join(sys.argv[1], "fuzz_string_bundle")
    os.makedirs(directory, exist_ok=True)
    seeds = {
        "plain": b"# comment\nhello=Hello, world\ngreet=Hello %S!\n",
        "positional": b"ordered=%2$S then %3$S and %1$S\n42=forty-two\n",
        "escapes": b"key\\ with\\ spaces:tab\\tand \\u00e9\\\n  continued\n",
    }
    for name, data in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
