# Seeds of the message-reader fuzzer: an operation count, the operations, then a received message
# (48-byte header and payload) holding scalars, strings and a byte sequence.
import struct
import sys


def message(payload):
    header = struct.pack("<IIIIqqqII", len(payload), 0x3C0002, 1, 0, 1, -1, 0, 0, 0)
    return header + payload


def pad(data):
    return data + b"\xbf" * (-len(data) % 4)


strings = (struct.pack("<II", 0, 5) + pad(b"hello") + struct.pack("<II", 0, 2) +
           pad("hé".encode("utf-16-le")) + struct.pack("<I", 1))
scalars = (struct.pack("<I", 1) + struct.pack("<HH", 0x1234, 0xBFBF) + struct.pack("<i", -2) +
           struct.pack("<q", -1) + struct.pack("<d", 1.5))
sequence = struct.pack("<I", 3) + struct.pack("<III", 7, 8, 9) + struct.pack("<I", 6) + pad(b"abcdef")
seeds = {
    "strings.bin": bytes([3, 10, 11, 10]) + message(strings),
    "scalars.bin": bytes([5, 0, 2, 3, 6, 8]) + message(scalars),
    "sequences.bin": bytes([2, 13, 12]) + message(sequence),
    "large-string.bin": bytes([1, 10]) + message(struct.pack("<III", 0, 70000, 0) + b"xy" * 8),
}
for name, body in seeds.items():
    open(f"{sys.argv[1]}/fuzz_ipc_message_reader/{name}", "wb").write(body)
