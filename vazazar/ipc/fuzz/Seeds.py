# Seeds of the cookie protocol fuzzer: a selector byte, then a payload of little-endian words.
import os
import struct
import sys

out = sys.argv[1]


def word(value):
    return struct.pack("<I", value)


def string(text):
    """A non-void 8-bit string: the void flag, the length, the bytes padded to four."""
    data = text.encode()
    return word(0) + word(len(data)) + data + bytes(-len(data) % 4)


def cookie(name, value):
    data = string(name) + string(value) + string("www.example.com") + string("/")
    data += word(1) + word(0) + word(1) + word(0)
    data += struct.pack("<qqqq", 1700000000000, 1700000000000000, 1700000000000000, 1700000000000000)
    data += struct.pack("<i", 1) + b"\x02" + bytes(3)
    return data


seeds = {
    "fuzz_cookie_ipc": {
        # SetCookies: base domain, attributes, no host, a flag, two cookies.
        "set": b"\x00" + string("example.com") + string("") + word(0) + word(0) + word(2)
        + cookie("a", "1") + cookie("b", ""),
        # The reply of GetCookieList: resolved, one table of one cookie.
        "reply": b"\x02" + word(1) + word(1) + string("^userContextId=2") + word(1) + cookie("c", "3"),
        # RemoveBatchDeletedCookies with fewer attributes than cookies.
        "batch": b"\x06" + word(2) + cookie("a", "") + cookie("b", "") + word(1) + string(""),
        "record": b"\x07" + cookie("d", "4"),
    },
}
for fuzzer, files in seeds.items():
    os.makedirs(f"{out}/{fuzzer}", exist_ok=True)
    for name, data in files.items():
        with open(f"{out}/{fuzzer}/{name}", "wb") as f:
            f.write(data)
