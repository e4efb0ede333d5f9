# Seeds of the ports fuzzers. The decode fuzzer: encoded events of every kind. The node fuzzer:
# records of [from-node selector][port selector][length][event], addressed to the node's ports.
import os
import struct
import sys


def header(kind, dest=(0, 0), src=(0, 0), control=0xFFFFFFFFFFFFFFFF):
    return struct.pack("<II", kind, 0) + struct.pack("<QQ", *dest) + struct.pack("<QQ", *src) + \
        struct.pack("<Q", control)


def name(first, second=0):
    return struct.pack("<QQ", first, second)


descriptor = name(0xA) + name(0x77) + name(0xB) + name(0x88) + struct.pack("<QQQ", 1, 1, 0) + \
    bytes(8)
events = {
    "user.bin": header(0, control=1) + struct.pack("<QII", 1, 1, 0) + descriptor + name(0x99),
    "adopted.bin": header(1),
    "proxy.bin": header(2, control=1) + name(0xA) + name(1) + name(0xB) + name(2),
    "proxy-ack.bin": header(3, control=1) + struct.pack("<Q", 0),
    "closure.bin": header(4, control=1) + struct.pack("<Q", 3),
    "merge.bin": header(5) + name(0x55) + descriptor,
    "ack-request.bin": header(6, control=1) + struct.pack("<Q", 1),
    "ack.bin": header(7, control=1) + struct.pack("<Q", 1),
    "previous.bin": header(8, control=1) + name(0xB) + name(0xB1),
}
os.makedirs(f"{sys.argv[1]}/fuzz_port_event_decode", exist_ok=True)
os.makedirs(f"{sys.argv[1]}/fuzz_port_node_events", exist_ok=True)
for file, body in events.items():
    open(f"{sys.argv[1]}/fuzz_port_event_decode/{file}", "wb").write(body)
    for selector in (0, 1, 0x80, 0x82):
        record = bytes([1, selector, len(body)]) + body
        open(f"{sys.argv[1]}/fuzz_port_node_events/{selector:02x}-{file}", "wb").write(record * 2)
