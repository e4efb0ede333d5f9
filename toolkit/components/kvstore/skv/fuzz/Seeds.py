# Seeds of the SQLite key-value store's fuzzers: JSON texts, variant texts, operation sequences
# and Vaulk sources.
import os
import sys

root = sys.argv[1]


def write(fuzzer, name, data):
    os.makedirs(os.path.join(root, fuzzer), exist_ok=True)
    with open(os.path.join(root, fuzzer, name), "wb") as out:
        out.write(data)


for fuzzer in ("fuzz_skv_jsonb", "fuzz_skv_json_value"):
    write(fuzzer, "object", b'{"a":1,"b":[1.0,-2,"x"]}')
    write(fuzzer, "escapes", b'"a\\n\\u00e9"')
write("fuzz_skv_json_value", "trailing_blanks", b'[1, 2]  \n\t')
write("fuzz_skv_json_value", "deep", b"[" * 128 + b"]" * 128)
# 8-bit text with a truncated sequence; 16-bit text with a lone high surrogate before "a".
write("fuzz_skv_variant", "ill_formed_utf8", b"\x00a\xe2\x82b\xff")
write("fuzz_skv_variant", "lone_surrogate", b"\x01\x00\xd8a\x00")
write("fuzz_skv_operations", "puts_and_ranges", bytes([0, 1, 200, 0, 2, 7, 6, 0, 0, 2, 1, 3, 6, 0, 0]))
write("fuzz_skv_import", "supported", bytes([ord("a"), 1, 5, ord("b"), 3, 65, ord("c"), 2, 0]))
write("fuzz_skv_import", "blob", bytes([ord("a"), 5, 5]))
