# Seeds of the IPC fuzzers. The message-reader fuzzer: an operation count, the operations, then a
# received message (48-byte header and payload) holding scalars, strings and a byte sequence. The
# channel-stream fuzzer: a handle-mode byte, then chunks of [length][descriptor count][bytes]
# carrying a hello and messages, whole or cut anywhere.
import os
import struct
import sys


def message(payload, type_=0x3C0002, routing=1, handles=0):
    header = struct.pack("<IIIIqqqII", len(payload), type_, 1, 0, routing, -1, 0, handles, 0)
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


def chunks(stream, sizes, descriptors=()):
    out = b""
    at = 0
    for i, size in enumerate(sizes):
        piece = stream[at:at + size]
        at += size
        out += bytes([len(piece), descriptors[i] if i < len(descriptors) else 0]) + piece
    while at < len(stream):
        piece = stream[at:at + 255]
        at += len(piece)
        out += bytes([len(piece), 0]) + piece
    return out


hello = message(struct.pack("<i", 4242), type_=0xFFFF, routing=-(1 << 63))
two = message(b"abcd" * 3) + message(b"efgh" * 20)
with_handles = message(struct.pack("<II", 0x104, 0x108), handles=2)
channel_seeds = {
    "whole.bin": bytes([0]) + chunks(hello + two, []),
    "byte-by-byte.bin": bytes([0]) + chunks(hello + two, [1] * len(hello + two)),
    "split-header.bin": bytes([0]) + chunks(hello + two, [30, 40, 5]),
    "handles.bin": bytes([0]) + chunks(hello + with_handles, [len(hello), len(with_handles)],
                                       [0, 2]),
    "no-handles-mode.bin": bytes([1]) + chunks(hello + with_handles,
                                               [len(hello), len(with_handles)], [0, 2]),
    "huge.bin": bytes([0]) + chunks(hello + struct.pack("<I", 0x10000001) + b"\0" * 44, []),
}
os.makedirs(f"{sys.argv[1]}/fuzz_ipc_channel_stream", exist_ok=True)
for name, body in channel_seeds.items():
    open(f"{sys.argv[1]}/fuzz_ipc_channel_stream/{name}", "wb").write(body)
