# Seeds of the embedding's string fuzzer: ASCII, UTF-8 of every length, a lone surrogate in
# UTF-16 pairs, and malformed UTF-8 (an overlong form, an encoded surrogate, a cut sequence).
import sys

texts = {
    "ascii": b"plain text",
    "utf8": "caf\u00e9 \u20ac \U0001F600".encode("utf-8"),
    "lone-surrogate": "a\ud800b".encode("utf-16-le", "surrogatepass"),
    "overlong": b"\xc0\xaf",
    "surrogate-utf8": b"\xed\xa0\x80",
    "cut": b"\xe2\x82",
    "nul": b"a\0b",
}
for name, body in texts.items():
    open(f"{sys.argv[1]}/fuzz_api_utf8/{name}", "wb").write(body)
