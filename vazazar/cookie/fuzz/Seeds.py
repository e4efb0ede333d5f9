# Seeds of the cookie fuzzers.
import os
import sys

out = sys.argv[1]


def settings_stream(behavior, flags, key, permissions):
    """A cookie-jar settings stream: big-endian counts, a UTF-16 key, UTF-8 principals."""
    data = behavior.to_bytes(4, "big") + flags
    data += len(key).to_bytes(4, "big") + key.encode("utf-16-be")
    data += len(permissions).to_bytes(4, "big")
    for text, capability in permissions:
        data += len(text).to_bytes(4, "big") + text.encode() + capability.to_bytes(4, "big")
    return data


seeds = {
    "fuzz_set_cookie": {
        "plain": b"a=b; Path=/; Domain=.Example.COM; Max-Age=3600; Secure; HttpOnly; SameSite=Lax",
        "dated": b"id=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT\0Tue, 20 Oct 2026 07:28:00 GMT",
        "prefix": b"__Host-Http-x=1; Secure; HttpOnly; Path=/; Partitioned",
    },
    "fuzz_cookie_jar_settings_stream": {
        # Behaviour 5, the four flags, key "(https,a.b)", two permissions.
        "settings": settings_stream(5, b"\x00\x01\x00\x01", "(https,a.b)",
                                    [("https://a.example", 1),
                                     ("https://b.example:8080^userContextId=2", 2)]),
        "empty": settings_stream(0, bytes(4), "", []),
    },
    "fuzz_partition_key": {
        "site": b"(https,example.com)",
        "port": b"(http,example.com,8080,f)",
    },
}
for fuzzer, files in seeds.items():
    os.makedirs(f"{out}/{fuzzer}", exist_ok=True)
    for name, data in files.items():
        with open(f"{out}/{fuzzer}/{name}", "wb") as f:
            f.write(data)
