# Seeds of the compressed-source fuzzer: well-formed chunked buffers (a length word, then the
# buffer: end word, raw deflate fully flushed every 64 KiB, padding and the chunk table).
import os
import struct
import sys
import zlib

CHUNK = 65536


def packed(text):
    deflate = zlib.compressobj(2, zlib.DEFLATED, -15, 8)
    body = b""
    ends = []
    for start in range(0, max(len(text), 1), CHUNK):
        piece = text[start:start + CHUNK]
        last = start + CHUNK >= len(text)
        body += deflate.compress(piece)
        body += deflate.flush(zlib.Z_FINISH if last else zlib.Z_FULL_FLUSH)
        ends.append(4 + len(body))
    end = 4 + len(body)
    out = struct.pack("<I", end) + body + b"\0" * (-end % 4)
    return out + b"".join(struct.pack("<I", e) for e in ends)


def seed(name, text):
    folder = os.path.join(sys.argv[1], "fuzz_js_source_chunks")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(struct.pack("<I", len(text)) + packed(text))


seed("one-byte", b"x")
seed("small", b"function f(a, b) { return a + b; }\n" * 20)
seed("two-chunks", bytes((i * 7) % 251 for i in range(CHUNK + 300)))


def bigint_seed(name, radix, text):
    folder = os.path.join(sys.argv[1], "fuzz_js_bigint_text")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes([radix - 2]) + text)


# The first byte picks the radix (2 + byte % 35); odd bytes make the second operand negative.
bigint_seed("decimal", 10, b"18446744073709551616340282366920938463463374607431768211457")
bigint_seed("hex-two-digits", 16, b"ffffffffffffffff0000000000000001")
bigint_seed("binary", 2, b"1" * 70 + b"0" * 60)
bigint_seed("radix36", 36, b"zzzzzzzzzzzzzzzzZZZZ00001")
bigint_seed("leading-zeros", 7, b"00000000006543210")
bigint_seed("bad-digit", 8, b"12345678")
bigint_seed("negative-divisor", 11, b"a0a0a0a0a0a0a0a0a0a0a0a0a0a0a09999999999")
