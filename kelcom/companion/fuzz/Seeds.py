# Seeds of the log bridge fuzzer: the first byte is the level, the rest the module path.
import sys

seeds = {
    "parent": b"\x04a::b::c", "prefix": b"\x02a::q", "root": b"\x01::", "plain": b"\x05x",
    "nul": b"\x03a::b\x00::c", "colons": b"\x03a:::b::", "none": b"\x01zz",
}
for name, data in seeds.items():
    open(f"{sys.argv[1]}/fuzz_companion_log_bridge/{name}", "wb").write(data)
