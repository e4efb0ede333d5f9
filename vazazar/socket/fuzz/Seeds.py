# Seeds of the SOCKS reply fuzzer: a mode byte, then the proxy's replies.
import sys

seeds = {
    "fuzz_socks_replies": {
        "v4": b"\x01\x00\x5a\x00\x00\x00\x00\x00\x00",
        "v5": b"\x00\x05\x00\x05\x00\x00\x01\x0a\x00\x00\x01\x1f\x90",
        "v5auth": b"\x04\x05\x02\x01\x00\x05\x00\x00\x03\x00\x00\x50",
        "v5v6": b"\x00\x05\x00\x05\x00\x00\x04" + bytes(16) + b"\x00\x50",
    },
}
for fuzzer, bodies in seeds.items():
    for name, body in bodies.items():
        open(f"{sys.argv[1]}/{fuzzer}/{name}", "wb").write(body)
