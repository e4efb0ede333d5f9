# Seeds of the start-up cache file fuzzer: an empty cache and one with two entries.
import struct
import sys

MAGIC = b"startupcache0002\0"


def cache(entries):
    index = b""
    data = b""
    for key, frame, size in entries:
        index += struct.pack("<IIIH", len(data), len(frame), size, len(key)) + key
        data += frame
    return MAGIC + struct.pack("<I", len(index)) + index + data


seeds = {
    "empty.bin": cache([]),
    "two.bin": cache([(b"a", b"\x04\x22\x4d\x18\x44\x50\x00\x00\x00\x00\x00", 0),
                      (b"", b"xyz", 3)]),
    "short.bin": MAGIC[:20],
}
for name, body in seeds.items():
    open(f"{sys.argv[1]}/fuzz_startup_cache_file/{name}", "wb").write(body)
