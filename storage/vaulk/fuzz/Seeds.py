# Seeds of the key-value library's fuzzers: typed values, a small "data.safe.bin" and an
# operation sequence.
import os
import struct
import sys

root = sys.argv[1]


def write(fuzzer, name, data):
    os.makedirs(os.path.join(root, fuzzer), exist_ok=True)
    with open(os.path.join(root, fuzzer, name), "wb") as out:
        out.write(data)


write("fuzz_vaulk_value", "bool", b"\x01\x01")
write("fuzz_vaulk_value", "str", b"\x07" + struct.pack("<Q", 3) + b"abc")
write("fuzz_vaulk_value", "f64", b"\x04" + struct.pack("<d", 1.5))


def entry(key, value):
    return struct.pack("<Q", len(key)) + key + struct.pack("<Q", len(value)) + value


default = b"\x00" + struct.pack("<IQ", 0, 1) + entry(b"a", b"\x01\x01")
named = b"\x01" + struct.pack("<Q", 1) + b"n" + struct.pack("<IQ", 0, 1) + entry(b"b", b"x")
write("fuzz_vaulk_file", "two", struct.pack("<Q", 2) + default + named)
write("fuzz_vaulk_file", "empty", b"")
write("fuzz_vaulk_transactions", "mixed", bytes([0, 2, 1, 3, 6, 0, 4, 0, 2, 2, 7, 0, 5, 1, 3, 0, 4, 0]))
