# Seeds of the networking protocols' fuzzers.

# The cookie protocol fuzzer: a selector byte, then a payload of little-endian words.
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


# Seeds of the DNS record readers: an IPv4 address, and a by-type record of one TXT string.
P = b"\xbf"
os.makedirs(f"{out}/fuzz_dns_ipc_records", exist_ok=True)
open(f"{out}/fuzz_dns_ipc_records/v4", "wb").write(b"\x02\0" + P * 2 + b"\0P" + P * 2 +
                                                   b"\xc0\0\x02\x01")
open(f"{out}/fuzz_dns_ipc_records/txt", "wb").write(
    b"\x01" + P * 3 + b"\x01\0\0\0" + b"\0\0\0\0" + b"\x03\0\0\0v=1" + P + b"M\0\0\0\x01\0\0\0")
