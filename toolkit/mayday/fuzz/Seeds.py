# Seeds of the crash-helper message, ".extra" reader, settings-file and "-wreckaid" value fuzzers.
import os
import struct
import sys


def reply(path, error):
    units = path.encode("utf-16-le")
    payload = struct.pack("<QQ", len(units), len(error)) + units + error
    return b"\x00" + bytes([3]) + struct.pack("<Q", len(payload)) + b"\x00" * 16 + payload


seeds = {
    "fuzz_crash_helper_messages": {
        "reply": reply("C:\\d\\x.dmp", b""),
        "reply_error": reply("C:\\x.dmp", b"late"),
        "handles": b"\x01" + reply("a", b""),
        "odd": b"\x00\x03" + struct.pack("<Q", 19) + b"\x00" * 16 + struct.pack("<QQ", 3, 0) + b"abc",
        "bad_kind": b"\x00\x08" + b"\x00" * 8,
    },
    "fuzz_mayday_extra_reader": {
        "plain": b'{"BuildID":"20261219","URL":"a\\"b\\u00e9"}',
        "number": b'{"BuildID":1}',
        "unknown": b'{"NoSuchKey":"x"}',
        "surrogates": b'{"Notes":"\\ud83d\\ude00\\ud800"}',
    },
    "fuzz_mayday_settings": {
        "false": b'{"submit_report": false}',
        "other": b'{"keep": [1, 2], "submit_report": true}',
        "broken": b"{not json",
        "array": b"[true]",
    },
    "fuzz_wreckaid_value": {
        "small": b"12",
        "max": b"18446744073709551615",
        "over": b"18446744073709551616",
        "letters": b"12x",
    },
}
for fuzzer, bodies in seeds.items():
    os.makedirs(f"{sys.argv[1]}/{fuzzer}", exist_ok=True)
    for name, body in bodies.items():
        open(f"{sys.argv[1]}/{fuzzer}/{name}", "wb").write(body)
