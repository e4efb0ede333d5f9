# Seeds of the generated-types fuzzer: [type selector][payload], the selector counting the types
# in the order of the declaration list (PrincipalTypes.decl first).
import os
import struct
import sys


def words(*values):
    return b"".join(struct.pack("<I", v) for v in values)


def cstring(text):
    data = text.encode()
    return words(0, len(data)) + data + b"\0" * (-len(data) % 4)


out = os.path.join(sys.argv[1], "fuzz_generated_types")
os.makedirs(out, exist_ok=True)
seeds = {
    # PrincipalTypes.decl: ContentPrincipalInfo (0) ... PrincipalInfo (4).
    "content.bin": bytes([0]) + cstring("") + cstring("https://a") + cstring("https://a/") +
    words(1) + cstring("") + cstring("a"),
    "system.bin": bytes([4]) + words(2),
    "expanded.bin": bytes([4]) + words(4) + cstring("^userContextId=1") + words(2, 2, 3) +
    cstring("") + cstring("x:y"),
    "bad-tag.bin": bytes([4]) + words(9),
}
for name, body in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(body)
