# Seeds of the origin-trial token fuzzer: well-formed tokens of both versions, the array form,
# and a token whose length field disagrees with its payload.
import os
import struct
import sys


def token(version, payload, stated=None):
    body = payload.encode()
    length = len(body) if stated is None else stated
    return bytes([version]) + bytes(range(64)) + struct.pack(">I", length) + body


seeds = {
    "object": token(2, '{"origin": "https://a.test", "feature": "TestTrial", "expiry": 2000000000}'),
    "third-party": token(3, '{"origin": "https://a.test", "feature": "MLS", "expiry": 2000000000,'
                            ' "isThirdParty": true, "usage": "subset"}'),
    "array": token(3, '["https://a.test", "CoepCredentialless", 2000000000, true, false, ""]'),
    "mismatch": token(2, "{}", 40),
}
root = os.path.join(sys.argv[1], "fuzz_origin_trial_token")
os.makedirs(root, exist_ok=True)
for name, body in seeds.items():
    open(os.path.join(root, name), "wb").write(body)
