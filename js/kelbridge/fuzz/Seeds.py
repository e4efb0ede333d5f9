# Seeds of the script-string conversion fuzzer: the first byte's low bit selects Latin-1 (1) or
# two-byte (0) characters, the rest are the characters (two-byte ones little-endian).
import sys

seeds = {
    "latin1-ascii": b"\x01plain ascii text",
    "latin1-e9": b"\x01caf\xe9",
    "two-byte-bmp": b"\x00" + "h\u00e9\u4e2d".encode("utf-16-le"),
    "two-byte-pair": b"\x00" + "\U0001f600".encode("utf-16-le"),
    "lone-surrogates": b"\x00\x00\xd8a\x00\x00\xdc",
    "empty": b"\x00",
}
for name, body in seeds.items():
    open(f"{sys.argv[1]}/fuzz_script_string_utf8/{name}", "wb").write(body)
