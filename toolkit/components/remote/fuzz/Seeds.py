# Seeds of the forwarded-payload and command-line fuzzers.
import sys

MARKER = "\U0001FAB6\U0001F41F".encode("utf-8")
utf16 = 'C:\\bin\\orlest.exe -url "a b" "q""x" a\\\\\\"b'.encode("utf-16-le")

seeds = {
    "fuzz_remote_payload": {
        "utf8": b"\x01" + MARKER + b"\x00C:\\tmp\x00C:\\orlest.exe\x00-url\x00x\x00",
        "utf8_no_args": b"\x01" + MARKER + b"\x00C:\\tmp\x00",
        "utf8_relative_dir": b"\x01" + MARKER + b"\x00rel\x00p\x00",
        "utf16": b"\x00" + utf16,
        "utf16_dir": b"\x00" + utf16 + "\x00C:\\tmp".encode("utf-16-le"),
        "odd_length": b"\x00" + utf16 + b"\x41",
    },
    "fuzz_remote_command_line": {
        "flags": b"-url\x00/URL:x\x00--new-window=https://a\x00plain",
        "dashes": b"-\x00--\x00---x\x00-x=\x00/:v",
        "param_before_flag": b"-a\x00-b\x00-c\x00\x00-d",
    },
}
for fuzzer, bodies in seeds.items():
    for name, body in bodies.items():
        open(f"{sys.argv[1]}/{fuzzer}/{name}", "wb").write(body)
