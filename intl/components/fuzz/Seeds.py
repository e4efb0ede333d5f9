# Seeds of the internationalisation components' fuzzers.
import sys

seeds = {
    "fuzz_language_tag": {
        "plain": b"EN-latn-us",
        "extensions": b"de-u-nu-latn-ca-buddhist-nu-arab-t-EN-LATN-m0-names-x-Private",
        "legacy": b"ja-Latn-hepburn-heploc",
        "region": b"hy-172",
    },
    "fuzz_number_skeleton": {
        "currency": bytes([2, 0, 2, 0, 1, 2, 2, 0, 0, 0, 0, 6]),
        "increment": bytes([0, 16, 0, 0, 0, 2, 3, 8]),
        "priority": bytes([0, 3, 0, 2, 1, 3, 0, 0, 0, 6, 2]),
    },
    "fuzz_lunisolar": {
        "chinese-2024": bytes([5]) + (19763).to_bytes(8, "little", signed=True),
        "dangi-1900": bytes([4]) + (-25567).to_bytes(8, "little", signed=True),
        "chinese-far": bytes([7]) + (-(2**62)).to_bytes(8, "little", signed=True),
    },
    "fuzz_hour_cycle": {
        "twelve": bytes([2]) + "h:mm a".encode("utf-16-le"),
        "quoted": bytes([0]) + "HH 'o''clock' kk".encode("utf-16-le"),
    },
}
for fuzzer, bodies in seeds.items():
    for name, body in bodies.items():
        open(f"{sys.argv[1]}/{fuzzer}/{name}", "wb").write(body)
