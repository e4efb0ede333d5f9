# Seeds of the shared-memory fuzzer: section kind (bit 7: a segment-created message, bit 6: read
# by the parent side), section size (3 bytes), valid flag, handle index, announced-size width
# flag and size, segment id (8 bytes), Shmem parameter size (4 bytes).
import struct
import sys


def seed(kind, size, valid, index, announced, segment_id=0, shmem_size=0):
    wide = announced >= 1 << 24
    body = bytes([kind]) + size.to_bytes(3, "little") + bytes([valid, index, 1 if wide else 0])
    body += announced.to_bytes(8 if wide else 3, "little")
    return body + struct.pack("<qI", segment_id, shmem_size)


seeds = {
    "sealed.bin": seed(0, 4096, 1, 0, 4096),
    "sealed-short.bin": seed(0, 4096, 1, 0, 8192),
    "unsealed.bin": seed(1, 8192, 1, 0, 8192),
    "file.bin": seed(2, 4096, 1, 0, 4096),
    "image.bin": seed(3, 4096, 1, 0, 4096),
    "invalid.bin": seed(0, 4096, 0, 0, 4096),
    "huge.bin": seed(0, 4096, 1, 0, 1 << 40),
    "segment-child.bin": seed(0x80, 4096, 1, 0, 4096, -1, 100),
    "segment-parent.bin": seed(0xC0, 4096, 1, 0, 4096, -3, 4096),
}
for name, body in seeds.items():
    open(f"{sys.argv[1]}/fuzz_shared_memory_handle/{name}", "wb").write(body)
