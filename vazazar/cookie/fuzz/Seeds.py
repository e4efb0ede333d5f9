# Seeds of the cookie fuzzers.
import os
import sys

out = sys.argv[1]
seeds = {
    "fuzz_set_cookie": {
        "plain": b"a=b; Path=/; Domain=.Example.COM; Max-Age=3600; Secure; HttpOnly; SameSite=Lax",
        "dated": b"id=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT\0Tue, 20 Oct 2026 07:28:00 GMT",
        "prefix": b"__Host-Http-x=1; Secure; HttpOnly; Path=/; Partitioned",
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
