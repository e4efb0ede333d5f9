# Seeds of the permission fuzzers: a small defaults file, origin texts and attribute patterns.
import os
import sys

root = sys.argv[1]
seeds = {
    "fuzz_permissions_defaults": [b"\x03origin\tgeo\t1\thttps://a.com\r\nhost\tcamera\t2\t::1\n#x\n"],
    "fuzz_permissions_origin_key": [b"\x02https://x.a.com^privateBrowsingId=1", b"\x01http://[::1]:8"],
    "fuzz_permissions_attributes_pattern": ['{"privateBrowsingId": 1, "x": [1]}'.encode("utf-16-le")],
    "fuzz_permissions_browser_origin": [b"https://a.com^userContextId=2&privateBrowsingId=1"],
    "fuzz_permissions_host_migration": [b"\x0bexample.com\x00\x09localhost\x02\x05<file>\x01"],
}
for fuzzer, items in seeds.items():
    os.makedirs(os.path.join(root, fuzzer), exist_ok=True)
    for index, data in enumerate(items):
        with open(os.path.join(root, fuzzer, "seed%d" % index), "wb") as out:
            out.write(data)
