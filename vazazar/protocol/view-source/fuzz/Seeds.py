# Seeds of the view-source: fuzzer (the text after "view-source:").
import os
import sys

out = sys.argv[1]
seeds = {
    "fuzz_view_source_uri": {
        "http": b"http://Example.COM/a b?q#r",
        "file": b"file:///C:/tmp/a b.txt",
        "nested": b"view-source:hlv:x",
        "opaque": b"hlv-safe-about:blank",
    },
}
for fuzzer, files in seeds.items():
    os.makedirs(f"{out}/{fuzzer}", exist_ok=True)
    for name, data in files.items():
        with open(f"{out}/{fuzzer}/{name}", "wb") as f:
            f.write(data)
