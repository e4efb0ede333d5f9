# Seeds of the about: fuzzer: module names, and the stream form of a nested about URI.
import os
import sys

out = sys.argv[1]


def z(text):
    return len(text).to_bytes(4, "big") + text


record = b"\x00" + z(b"about") + z(b"srcdoc") + b"\x00\x00" + z(b"hlv-safe-about:srcdoc") + b"\x00"
seeds = {"fuzz_about_uri": {"blank": b"blank#top", "query": b"BLANK?x", "srcdoc": b"srcdoc",
                            "config": b"config", "stream": record}}
for fuzzer, files in seeds.items():
    os.makedirs(f"{out}/{fuzzer}", exist_ok=True)
    for name, data in files.items():
        with open(f"{out}/{fuzzer}/{name}", "wb") as f:
            f.write(data)
