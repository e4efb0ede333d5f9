# Seeds of the preference value text, launch snapshot and saved-line round-trip fuzzers.
import struct
import sys

values = {"string": b"5/ab/cd:rest", "empty": b"0/", "int": b"-2147483648", "bool": b"T"}
for name, body in values.items():
    open(f"{sys.argv[1]}/fuzz_pref_value_text/{name}", "wb").write(body)

snapshots = {
    "bool-locked": b"BL-:8/b.locked:T:\n\0",
    "sanitized": b"S-S:16/services.sync.id:4/dflt:\n\0",
    "mixed": b"I--:1/a:-2147483648:7\nS--:3/a:b:1/:2/\n\n\0",
    "empty": b"\0",
}
for name, body in snapshots.items():
    open(f"{sys.argv[1]}/fuzz_launch_snapshot/{name}", "wb").write(body)


def record(kind, name, value):
    return bytes([kind, len(name)]) + name + bytes([len(value)]) + value


roundtrips = {
    "escapes": record(0, b"a.b", b"q\"b\\c\r\n\tt") + record(1, b"int", b"xyz"),
    "bools": record(2, b"B.upper", b"\x01") + record(2, b"utf8.\xc3\xa9", b""),
}
for name, body in roundtrips.items():
    open(f"{sys.argv[1]}/fuzz_pref_roundtrip/{name}", "wb").write(body)
