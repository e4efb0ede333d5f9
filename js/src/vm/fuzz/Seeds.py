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


def clone_seed(name, mode, cut, words):
    folder = os.path.join(sys.argv[1], "fuzz_structured_clone_read")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes([mode, cut]) + b"".join(struct.pack("<Q", w) for w in words))


def pair(tag, data):
    return (tag << 32) | data


# Byte 0: bit 0 reads as DifferentProcess (else as stored data), bit 1 adds embedder callbacks,
# the high nibble is the format version; byte 1 times 8 is where the first segment ends.
HEADER = pair(0xFFF10000, 2)
clone_seed("object", 1, 0, [HEADER, pair(0xFFFF0008, 0), pair(0xFFFF0004, 0x80000001), 0x61,
                            pair(0xFFFF0003, 1), pair(0xFFFF0013, 0)])
clone_seed("typed-array", 0, 3, [HEADER, pair(0xFFFF0020, 1), 2, pair(0xFFFF001F, 0), 8, 0x0201,
                                 0])
clone_seed("map-and-error", 2, 5,
           [HEADER, pair(0xFFFF0011, 0), pair(0xFFFF0003, 1), pair(0xFFFF0022, 8),
            pair(0xFFFF0000, 0), pair(0xFFFF0002, 0), pair(0xFFFF0004, 0x80000000),
            pair(0xFFFF0003, 0), pair(0xFFFF0003, 1), pair(0xFFFF0000, 0), pair(0xFFFF0000, 0),
            pair(0xFFFF0000, 0), pair(0xFFFF0013, 0), pair(0xFFFF0013, 0)])
clone_seed("embedder-record", 3, 0, [HEADER, pair(0xFFFF8000, 1), pair(1, 3), 0x030201,
                                     pair(0xFFFF0101, 2), 0x0807])
clone_seed("stored-transfer", 0x81, 0,
           [HEADER, pair(0xFFFF0200, 0), 1, pair(0xFFFF0203, 1), 0, 32,
            pair(0xFFFF000D, 0), pair(0xFFFF001F, 0), 1, 0x7F])
clone_seed("data-views", 0, 4,
           [HEADER, pair(0xFFFF0007, 2), pair(0xFFFF0003, 0), pair(0xFFFF0021, 0), 4,
            pair(0xFFFF001F, 0), 8, 0x0807060504030201, 2, pair(0xFFFF0003, 1),
            pair(0xFFFF0015, 8), pair(0xFFFF000D, 2), 0, pair(0xFFFF0013, 0)])


def json_seed(fuzzer, name, data):
    folder = os.path.join(sys.argv[1], fuzzer)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


json_texts = {
    "object": '{"a": [1, -0.5e3, true, null], "b\\u00e9": {"c": "d\\n"}}',
    "escapes": '["\\ud800", "\\u0100", "\\/\\b\\f\\r\\t"]',
    "numbers": "[0, -0, 2147483648, 1e400, 123456789012345678901]",
    "nested": "[" * 40 + "]" * 40,
}
for name, text in json_texts.items():
    json_seed("fuzz_json_validity", name, text.encode("latin-1"))
    json_seed("fuzz_json_parser", name + "-latin1", b"\0" + text.encode("latin-1"))
    json_seed("fuzz_json_parser", name + "-utf16", b"\1" + text.encode("utf-16-le"))
