# Seeds of the language-range and date-picture fuzzers.
import sys

def utf16(text):
    return text.encode("utf-16-le")

seeds = {
    "fuzz_language_range": {
        "wildcard": b"\x0bde-Latn-DEde-*-DE",
        "grandfathered": b"\x0ai-klingoni-*",
        "private": b"\x0ade-x-DE-ade-DE",
    },
    "fuzz_os_date_pattern": {
        "long": utf16("dddd, d MMMM yyyy"),
        "era": utf16("gg yyyy"),
        "time": utf16("h:mm tt"),
    },
    "fuzz_localized_number_parse": {
        "german": utf16("1.234,5"),
        "french": utf16("1\u202f234,5"),
        "partial": utf16("1,5x"),
    },
}
for fuzzer, bodies in seeds.items():
    for name, body in bodies.items():
        open(f"{sys.argv[1]}/{fuzzer}/{name}", "wb").write(body)
