# Seeds of the shared preference map fuzzer: the images of an empty map, of one bool and of the
# four-preference map with shared default slots.
import struct
import sys


def image(count, blocks, body):
    header = struct.pack("<II", count, 0)
    for offset, size in blocks:
        header += struct.pack("<QQ", offset, size)
    return header + body


empty = image(0, [(104, 0)] * 6, b"")
one_bool = image(1, [(116, 3), (120, 0), (120, 0), (120, 0), (120, 0), (120, 0)],
                 struct.pack("<IIHBB", 0, 2, 1, 7, 0) + b"ab\0\0")
four = image(4, [(152, 8), (160, 4), (164, 8), (172, 8), (180, 8), (188, 4)],
             struct.pack("<IIHBB", 2, 1, 0, 0x0D, 0) + struct.pack("<IIHBB", 0, 1, 1, 0x06, 0) +
             struct.pack("<IIHBB", 4, 1, 0, 0x0E, 0) + struct.pack("<IIHBB", 6, 1, 1, 0x06, 0) +
             b"b\0a\0c\0d\0" + struct.pack("<i", 7) + struct.pack("<ii", 5, 5) +
             struct.pack("<II", 2, 1) + struct.pack("<II", 0, 1) + b"x\0y\0")
for name, body in {"empty": empty, "one-bool": one_bool, "four": four}.items():
    open(f"{sys.argv[1]}/fuzz_frozen_map/{name}", "wb").write(body)
