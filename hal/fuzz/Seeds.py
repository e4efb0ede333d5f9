# Seeds of the hardware abstraction protocol's parent-side fuzzer: [ordinal][payload].
import os
import struct
import sys


def words(*values):
    return b"".join(struct.pack("<i", v) for v in values)


def string16(text):
    data = text.encode("utf-16-le")
    return words(0, len(text)) + data + b"\0" * (-len(data) % 4)


out = os.path.join(sys.argv[1], "fuzz_hal_parent")
os.makedirs(out, exist_ok=True)
seeds = {
    "enable-battery.bin": bytes([6]),
    "battery-query.bin": bytes([8]),
    "wake-lock-add.bin": bytes([14]) + string16("screen") + words(1, 0),
    "wake-lock-bad.bin": bytes([14]) + string16("screen") + words(2, 0),
    "wake-lock-query.bin": bytes([17]) + string16("screen"),
    "orientation.bin": bytes([19]) + words(5),
    "sensor-enable.bin": bytes([23]) + words(3),
    "sensor-disable.bin": bytes([24]) + words(3),
    "vibrate.bin": bytes([4]) + words(1, 100) + words(1, 7, 0) + words(0),
}
for name, body in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(body)
