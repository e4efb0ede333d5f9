# Seeds of the codecs fuzzer. The first byte picks the codec: Base64, escapes, line breaks, Snappy
# frames, LZ4, numbers.
import sys

codecs = {
    "base64": b"\x00aGVsbG8gd29ybGQ=",
    "escape": b"\x01a%20b%zz%41+c",
    "breaks": b"\x02\x08one\r\ntwo\rthree\n",
    "snappy": b"\x03\xff\x06\x00\x00sNaPpY\x01\x09\x00\x00\xbb\x1f\x1c\x19hello",
    "lz4": b"\x04\x04\x22\x4d\x18\x64\x40\xa7\x00\x00\x00\x00\x05\x5d\xcc\x02",
    "number": b"\x05  -12.5e3",
}
for name, body in codecs.items():
    open(f"{sys.argv[1]}/fuzz_codecs/{name}", "wb").write(body)

# Seeds of the compressed-container fuzzer: the first byte picks the magic (even: "hlvLz40").
containers = {
    "empty": b"\x00hlvLz40\x00\x00\x00\x00\x00\x00",
    "header-only": b"\x00hlvLz40\x00\x00\x00\x00\x00",
    "json": b"\x00hlvLz40\x00\x02\x00\x00\x00\x20{}",
    "short-block": b"\x00hlvLz40\x00\x40\x00\x00\x00\x20{}",
    "blob": b"\x01hlvJSSCLz40v001\x00\x03\x00\x00\x00\x30abc",
}
for name, body in containers.items():
    open(f"{sys.argv[1]}/fuzz_lz4_container/{name}", "wb").write(body)
