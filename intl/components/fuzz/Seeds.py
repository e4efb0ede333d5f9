# Seeds of the language-tag fuzzer.
import sys

seeds = {
    "fuzz_language_tag": {
        "plain": b"EN-latn-us",
        "extensions": b"de-u-nu-latn-ca-buddhist-nu-arab-t-EN-LATN-m0-names-x-Private",
        "legacy": b"ja-Latn-hepburn-heploc",
        "region": b"hy-172",
    },
}
for fuzzer, bodies in seeds.items():
    for name, body in bodies.items():
        open(f"{sys.argv[1]}/{fuzzer}/{name}", "wb").write(body)
