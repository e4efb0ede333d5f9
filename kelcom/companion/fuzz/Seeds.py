# Seeds of the log bridge fuzzer: the first byte is the level, the rest the module path.
import sys

seeds = {
    "parent": b"\x04a::b::c", "prefix": b"\x02a::q", "root": b"\x01::", "plain": b"\x05x",
    "nul": b"\x03a::b\x00::c", "colons": b"\x03a:::b::", "none": b"\x01zz",
}
for name, data in seeds.items():
    open(f"{sys.argv[1]}/fuzz_companion_log_bridge/{name}", "wb").write(data)

sfv = {
    "list": b'abc;a=1;b=2; cde_456, (ghi;jk=4 l);q="9";r=w',
    "dict": b'en="Applepie", da=:w4ZibGV0w6ZydGUK:, a=?0, b, c; foo=bar',
    "numbers": b"rating=1.5, n=-999999999999999, d=(1.125 2)",
    "item": b'"a\\"b";x=*y/z',
}
import os
os.makedirs(f"{sys.argv[1]}/fuzz_structured_fields", exist_ok=True)
for name, data in sfv.items():
    open(f"{sys.argv[1]}/fuzz_structured_fields/{name}", "wb").write(data)
