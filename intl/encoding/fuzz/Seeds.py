# Seeds of the decoder and XML-declaration fuzzers.
import sys

seeds = {
    "fuzz_decoders": {
        "sjis": bytes([34, 7]) + "\u3042a\u30a2".encode("shift_jis"),
        "utf8": bytes([0, 3]) + "h\u00e9\u20ac\U0001f600".encode("utf-8"),
    },
    "fuzz_xml_declaration": {"koi8": b'<?xml version="1.0" encoding = "koi8-r"?><a/>'},
}
for fuzzer, bodies in seeds.items():
    for name, body in bodies.items():
        open(f"{sys.argv[1]}/{fuzzer}/{name}", "wb").write(body)
