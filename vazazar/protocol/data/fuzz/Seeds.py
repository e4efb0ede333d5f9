# Seeds of the data: fuzzer.
import os
import sys

out = sys.argv[1]
seeds = {
    "fuzz_data_uri": {
        "plain": b"data:,hello",
        "base64": b"data:text/plain;charset=utf-8;base64,aGk%3D",
        "spaced": b"data:text/plain ; base64 ,aG k=",
        "params": b"data:text/html;a=\"q\\\"t\";charset=x,z#ref",
        "host": b"data://host:1/x",
    },
}
for fuzzer, files in seeds.items():
    os.makedirs(f"{out}/{fuzzer}", exist_ok=True)
    for name, data in files.items():
        with open(f"{out}/{fuzzer}/{name}", "wb") as f:
            f.write(data)
