# Seeds of the Oblivious HTTP fuzzers: fields as a one-byte length and the bytes.
import os
import sys


def field(data):
    return bytes([len(data)]) + data


enc = bytes.fromhex("4b28f881333e7c164ffc499ad9796f877f4e1051ee6d31bad19dec96c208b472")
seeds = {
    "fuzz_ohttp_hpke_open": {
        "example-enc": bytes([0]) + field(enc) + field(b"") + bytes(range(40)),
        "short-enc": bytes([2]) + field(enc[:7]) + field(b"aad") + bytes(20),
        "empty": b"",
    },
    "fuzz_ohttp_response_aead": {
        "aes128": bytes([0]) + field(bytes(16)) + field(enc) + field(bytes(16)) + field(b"")
        + bytes(19),
        "chacha": bytes([2]) + field(bytes(range(32))) + field(enc) + field(bytes(32))
        + field(b"x") + bytes(16),
    },
    "fuzz_ohttp_key_config": {
        "two-suites": bytes([1, 0, 1, 0, 1, 0, 1, 0, 3]),
        "limit": bytes([255]) + bytes([0, 1, 0, 1]) * 64,
    },
}
for fuzzer, files in seeds.items():
    root = os.path.join(sys.argv[1], fuzzer)
    os.makedirs(root, exist_ok=True)
    for name, body in files.items():
        open(os.path.join(root, name), "wb").write(body)
